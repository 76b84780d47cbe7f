#pragma once
// The OSC service's settings (the settings file's member "osc") and the syntax check of one
// feedback target. The service keeps no copy: the file is read on every call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/remote_access.hpp"

namespace osc {

inline constexpr std::uint16_t kDefaultPort = 9266;

struct OscSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::vector<std::string> targets;
  friend bool operator==(const OscSettings&, const OscSettings&) = default;
};
nlohmann::ordered_json to_json(const OscSettings& settings);
// Missing members take their defaults; a member of the wrong type or a port outside
// 0..65535 makes the whole value unreadable (the reader's message).
std::expected<OscSettings, std::string> decode_settings(const nlohmann::json& value);

struct OscStatus {
  bool running = false;
  std::optional<std::string> error;
  friend bool operator==(const OscStatus&, const OscStatus&) = default;
};
nlohmann::ordered_json to_json(const OscStatus& status);

// The member "osc" of the settings file; all defaults when missing or unreadable.
OscSettings load_settings();
// Port 0 refused first; targets trimmed, empty ones left out, each checked in order.
std::expected<OscSettings, remote_access::SettingError> check_settings(const OscSettings& settings);
// host:port with a port 1..65535; an IPv6 host in brackets. No name is looked up.
// Errors: "not host:port: {t}", "not a port (1–65535): {t}".
std::expected<void, std::string> check_target(std::string_view text);
// Stores {"enabled", "port", "targets"} under "osc"; a failure is SettingError::save.
std::expected<void, remote_access::SettingError> save_settings(const OscSettings& settings);

}  // namespace osc
