#pragma once
// The OSC address space: the thirty addresses the player understands, their argument rules,
// the volume law, and the two value maps (the 11-entry state map and the 5-entry meter map)
// that answers and feedback send. Pure functions over messages and views; the shared state
// and the sending live in osc_inner.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "control/player_control.hpp"
#include "remote/osc/osc_packet.hpp"

namespace osc {

// Ordered by the bytes of the address: the order in which values go out.
using ValueMap = std::map<std::string, Value>;

enum class Action {
  play, pause, stop, time, rewind, forward, volume, volume_db, mute, mute_toggle, repeat, repeat_toggle,
  fullscreen_toggle, frame, meter_reset, load, info, subscribe, subscribe_meters, unsubscribe, refresh,
};

// What one message asks for. `query`: answer the current value of `address`; `ignore`: drop
// without a trace.
struct Command {
  enum class Kind { act, query, ignore };
  Kind kind = Kind::ignore;
  Action action = Action::play;
  std::string address;
  double value = 0.0;                 // the value rule's number
  std::optional<std::uint16_t> port;  // subscribe, subscribe_meters, unsubscribe
  std::string path;                   // load
  bool autoplay = true;               // load
};

// nullopt: no such address (exact, case-sensitive; patterns are not interpreted).
std::optional<Command> parse(const Message& message);

// The first argument read as a port: a finite number 1..65535, truncated toward zero.
std::optional<std::uint16_t> port_arg(const Message& message);

// The number an argument stands for: int32, float32, int64, float64 and T/F.
std::optional<double> number_of(const Value& value);

// The volume laws. The level of a fader position (nullopt: no level, volume 0); the percent
// of a level (nullopt: 0); the fader position reported for a volume.
std::optional<double> fader_to_db(double position);
std::uint32_t db_to_percent(std::optional<double> db);
double volume_db(std::uint32_t percent);        // -160 for 0
double fader_position(std::uint32_t percent);   // rounded to 0.001

// Half away from zero to a multiple of `step`, in double precision.
double round_to(double value, double step);

// "hh:mm:ss" with at least two digits each; hours unbounded.
std::string time_text(std::int64_t position_ms);

// The state map from a view and the running hold's direction (-1, +1 or 0 for none).
ValueMap state_map(const PlayerView& view, int hold_direction);
// The meter map from a meter view.
ValueMap meter_state(const MeterView& view);
bool is_meter_address(std::string_view address);

// A message with one argument.
Message message(std::string address, Value value);

}  // namespace osc
