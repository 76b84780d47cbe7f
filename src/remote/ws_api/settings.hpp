#pragma once
// The Control API's stored settings (settings key "wsApi") and the status the commands
// report. Reading is lenient where the file is concerned (anything unreadable gives the
// defaults) and strict for the page's argument (the reader's message names the fault).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/osc/osc_settings.hpp"
#include "remote/remote_access.hpp"

namespace ws_api {

inline constexpr std::uint16_t kDefaultPort = 9266;
inline constexpr const char* kSettingsKey = "wsApi";

struct WsSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::string token;  // empty: nobody can authorise, every client only reads

  bool operator==(const WsSettings&) const = default;
};

// {"running", "error"}: the same record as the OSC service's status (error: why the last
// start failed).
using WsStatus = osc::OscStatus;

// {"enabled", "port", "token"} in this order.
nlohmann::ordered_json to_json(const WsSettings& settings);

// Every member optional; a member of the wrong type (null included) or a port that is
// negative, fractional or above 65535 makes the whole value unreadable; an array holds the
// members in the order enabled, port, token. The error is the reader's message.
std::expected<WsSettings, std::string> read_settings(const nlohmann::json& value);

// The stored settings, the defaults when the member is missing or unreadable.
WsSettings load_settings();

// Port 0 is refused; otherwise the settings with the token trimmed of white space.
std::expected<WsSettings, remote_access::SettingError> check_settings(WsSettings settings);

// Writes the settings under "wsApi".
std::expected<void, remote_access::SettingError> save_settings(const WsSettings& settings);

}  // namespace ws_api
