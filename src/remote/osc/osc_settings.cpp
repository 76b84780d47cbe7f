/*
 * Moves the OSC settings between the settings file, their JSON form and a checked record. Decoding
 * looks only at types and ranges; check_settings then refuses port 0 and malformed targets and
 * gives back a tidied copy. save_settings writes what it is handed without checking it, so
 * check_settings has to run first.
 */
#include "remote/osc/osc_settings.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/record_reader.hpp"
#include "settings/config.hpp"

namespace osc {

nlohmann::ordered_json to_json(const OscSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["port"] = s.port;
  j["targets"] = s.targets;
  return j;
}

nlohmann::ordered_json to_json(const OscStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::expected<OscSettings, std::string> decode_settings(const nlohmann::json& value) {
  constexpr auto optional = commands::Presence::optional;
  static constexpr commands::Field<OscSettings> kFields[] = {
      {"enabled", &OscSettings::enabled, optional},
      {"port", &OscSettings::port, optional},
      {"targets", &OscSettings::targets, optional},
  };
  return commands::read_record(value, {"struct OscSettings"}, kFields);
}

OscSettings load_settings() {
  auto settings = config::load();
  if (!settings.is_object()) return {};
  auto it = settings.find("osc");
  if (it == settings.end()) return {};
  // One unreadable member discards the whole record: a bad port also resets enabled and targets to
  // their defaults.
  return decode_settings(*it).value_or(OscSettings{});
}

std::expected<void, std::string> check_target(std::string_view text) {
  std::string t(text::trim(text));
  auto not_host_port = [&] { return std::unexpected(fmt::format("not host:port: {}", t)); };
  std::string host, port;
  bool bracketed = !t.empty() && t.front() == '[';
  if (bracketed) {
    auto close = t.find("]:", 1);
    // For "[::1]:9000" the "]:" is found at 4, giving host "::1" and port "9000"; "[]:9000" gives
    // an empty host, refused below.
    if (close == std::string::npos) return not_host_port();
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string::npos) return not_host_port();
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  if (host.empty()) return not_host_port();
  for (std::size_t i = 0; i < host.size(); ++i)
    if (text::space_at(host, i) != 0 || host[i] == ' ' || host[i] == '\t') return not_host_port();
  // Splitting at the last colon would read "::1:9000" as host "::1"; a colon left in an
  // unbracketed host is ambiguous and refused.
  if (!bracketed && host.find(':') != std::string::npos) return not_host_port();
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool number = !digits.empty();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    // Capping at 100000 keeps a long run of digits from wrapping the 32-bit value back into range:
    // the largest intermediate is 1000009, and the cap itself lies above 65535.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
  }
  if (!number || value < 1 || value > 65535)
    return std::unexpected(fmt::format("not a port (1\u201365535): {}", t));
  return {};
}

std::expected<OscSettings, remote_access::SettingError> check_settings(const OscSettings& settings) {
  if (settings.port == 0) return std::unexpected(remote_access::SettingError::port());
  OscSettings out{settings.enabled, settings.port, {}};
  for (const auto& target : settings.targets) {
    std::string t(text::trim(target));
    if (t.empty()) continue;
    // The first bad target ends the check; the error carries the trimmed text, and check_target's
    // own message is dropped.
    if (!check_target(t)) return std::unexpected(remote_access::SettingError::target(t));
    out.targets.push_back(std::move(t));
  }
  return out;
}

std::expected<void, remote_access::SettingError> save_settings(const OscSettings& settings) {
  nlohmann::json member = nlohmann::json::object();
  member["enabled"] = settings.enabled;
  member["port"] = settings.port;
  member["targets"] = settings.targets;
  if (auto saved = config::update(config::set_member("osc", std::move(member))); !saved)
    return std::unexpected(remote_access::SettingError::save(saved.error()));
  return {};
}

}  // namespace osc
