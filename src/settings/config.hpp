#pragma once
// The settings file: one JSON object in settings.json under the user's settings folder.
// Reads are lenient (a missing or broken file reads as the default object); every change is
// a read-modify-write under WRITE_LOCK that replaces the file by an atomic rename. Each
// top-level key has one owner; the interface's saves never touch the back end's keys.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace config {

// Held for the whole read-modify-write of every change; plain reads do not take it.
extern std::mutex WRITE_LOCK;

// The back end's keys, which save_settings never overwrites.
inline constexpr std::array<std::string_view, 6> KEEP_LIST{"volume", "muted", "loop", "osc", "remote", "wsApi"};

// $HOME/Library/Application Support/Quorvel/Sorvanta/Player, /tmp/... when HOME is unset
// or empty. HOME is read on every call.
std::filesystem::path config_dir();
std::filesystem::path settings_path();
// settings.json → settings.tmp beside it.
std::filesystem::path temporary_path(const std::filesystem::path& settings_file);

nlohmann::json default_object();

// The value in settings.json (or at `path`): any valid JSON value as it is, else the default
// object. Never fails. A file starting with a byte-order mark, with trailing text, not UTF-8,
// or larger than the read limit gives the default object. In the shared temporary folder a
// file or folder that belongs to another user or is reached through a symbolic link is not
// read either.
nlohmann::json load();
nlohmann::json load_from(const std::filesystem::path& path);

// The pretty form written to the file: two-space indentation, sorted keys, no final newline.
std::expected<std::string, std::string> serialize(const nlohmann::json& value);

// Writes `value` to `path` atomically (temporary file, fsync, rename). Folders it creates
// are private (0700), the files 0600. Errors: "failed to create config dir: {}",
// "failed to serialize settings: {}", "failed to write temporary settings: {}",
// "failed to commit settings file: {}".
std::expected<void, std::string> save_to(const std::filesystem::path& path, const nlohmann::json& value);

// Copies every member of `patch` whose key is not in `keep` into `stored` (an object).
void merge(nlohmann::json& stored, const nlohmann::json& patch, std::span<const std::string_view> keep);

// A change applied to the stored object inside update().
using Change = std::function<void(nlohmann::json& object)>;
Change merge_patch(nlohmann::json patch);                   // save_settings
Change set_member(std::string key, nlohmann::json value);  // "remote", "osc", "wsApi"

// Under WRITE_LOCK: load, take the members (a non-object value starts from {}), apply the
// change, save_to. Answers save_to's result. A file that is there but cannot be read (too
// big, not JSON, too deep) is first moved aside as "settings.json.unreadable-<UTC time>"
// (0600) with one warning naming it; when that fails the change answers "failed to keep the
// unreadable settings file: {}" and nothing is written.
std::expected<void, std::string> update(const Change& change);
// The same on the file at `path` with the player preferences' fixed change.
std::expected<void, std::string> update_at(const std::filesystem::path& path, std::uint64_t volume, bool muted,
                                           bool loop);

// Commands.
nlohmann::json load_settings();
// "settings must be a JSON object" for anything but an object; nothing is read or written then.
std::expected<void, std::string> save_settings(const nlohmann::json& settings);

}  // namespace config
