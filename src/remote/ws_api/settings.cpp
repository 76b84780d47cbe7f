/*
 * Turns the service's settings into JSON and back, and keeps them as one member of the shared
 * configuration object. Loading never reports a bad value but falls back to the defaults, whereas
 * read_settings hands its error to the caller. save_settings writes what it is given, so
 * check_settings has to run first for port 0 to be kept out.
 */
#include "remote/ws_api/settings.hpp"

#include "base/text.hpp"
#include "commands/record_reader.hpp"
#include "settings/config.hpp"

namespace ws_api {
namespace {

constexpr const char* kRecord = "struct WsSettings";

}  // namespace

nlohmann::ordered_json to_json(const WsSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["port"] = s.port;
  j["token"] = s.token;
  return j;
}

std::expected<WsSettings, std::string> read_settings(const nlohmann::json& value) {
  constexpr auto optional = commands::Presence::optional;
  static constexpr commands::Field<WsSettings> kFields[] = {
      {"enabled", &WsSettings::enabled, optional},
      {"port", &WsSettings::port, optional},
      {"token", &WsSettings::token, optional},
  };
  return commands::read_record(value, {kRecord, commands::ArrayForm::accepted}, kFields);
}

WsSettings load_settings() {
  auto object = config::load();
  if (!object.is_object()) return {};
  auto it = object.find(kSettingsKey);
  if (it == object.end()) return {};
  auto read = read_settings(*it);
  // One bad member discards the good ones too: enabled true with port 70000 loads as disabled on
  // port 9266.
  return read ? *read : WsSettings{};
}

std::expected<WsSettings, remote_access::SettingError> check_settings(WsSettings settings) {
  if (settings.port == 0) return std::unexpected(remote_access::SettingError::port());
  // A token of nothing but white space becomes empty and still passes.
  settings.token = std::string(text::trim(settings.token));
  return settings;
}

std::expected<void, remote_access::SettingError> save_settings(const WsSettings& settings) {
  auto saved = config::update(config::set_member(kSettingsKey, nlohmann::json(to_json(settings))));
  if (!saved) return std::unexpected(remote_access::SettingError::save(saved.error()));
  return {};
}

}  // namespace ws_api
