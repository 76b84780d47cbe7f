#pragma once
// The path tree clients see: the player as fader 1 of mixer 0 and as the player node, plus
// the general node built from the server state at each read. Reads copy out of the latest
// tree; writes are parsed strictly and carried out through the player-control interface.
//
// Every object is written with its keys in byte order (nlohmann::json's map), integers stay
// integers and the values marked float are doubles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "remote/ws_api/snapshot.hpp"
#include "remote/ws_api/inner.hpp"

namespace ws_api {

inline constexpr std::string_view kFaderPrefix = "/audio/mixers/0/faders/1";
inline constexpr std::string_view kPlayerPrefix = "/player";
inline constexpr const char* kApiVersion = "1.0.0";
inline constexpr std::string_view kFirmwareVersion = version::kShown;

// Halves away from zero, in double precision.
double round_half_away(double x);
// A double as an integer of the range, clamped first (NaN gives 0).
std::int64_t clamp_to_i64(double x);
// The volume percent as a fader level in dB, one decimal, -160.0 for silence.
double fader_db(std::uint32_t volume);
// A meter reading to one decimal, at least -160; -160.0 when absent or not finite.
double meter_value(std::optional<double> value);
// The file's last name part after "/" or "\".
std::string item_label(std::string_view file);

// {"fader": fader node, "player": player node}.
nlohmann::json snapshot_to_wire(const Snapshot& snapshot);
nlohmann::json general_json(Inner& inner);

// The value at a path (trailing "/" already cut), or nothing.
std::optional<nlohmann::json> read(Inner& inner, std::string_view path);

namespace write {
struct On { bool value; };
struct Fader { double db; };
struct Paused { bool value; };
struct Time { std::int64_t ms; };
struct File { std::string path; bool autoplay; };
struct Loop { bool value; };
struct Mute { bool value; };
struct Fullscreen { bool value; };
struct Frame { bool value; };
struct MeterReset { bool value; };
}  // namespace write

using WriteOp = std::variant<write::On, write::Fader, write::Paused, write::Time, write::File, write::Loop,
                             write::Mute, write::Fullscreen, write::Frame, write::MeterReset>;

// The write a path and payload ask for, or nothing (not writable, wrong payload type).
std::optional<WriteOp> parse_write(std::string_view path, const nlohmann::json& payload);

// The fader level in dB as a volume percent 0..100.
std::uint32_t fader_percent(double db);

// Carries the write out; only a file load can fail, with its error text.
std::expected<void, std::string> apply_write(osc::PlayerControl& control, bool playing, bool paused,
                                             const WriteOp& write);

}  // namespace ws_api
