#include "remote/ws_api/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/registry.hpp"
#include "settings/config.hpp"

namespace ws_api {
namespace {

constexpr const char* kRecord = "struct WsSettings";

std::expected<bool, std::string> read_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(commands::invalid_type_text(v, "a boolean"));
}

std::expected<std::uint16_t, std::string> read_port(const nlohmann::json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= 65535) return static_cast<std::uint16_t>(u);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", u));
    }
    auto i = v.get<std::int64_t>();
    if (i >= 0 && i <= 65535) return static_cast<std::uint16_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", i));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && d >= 0 && d <= 65535) return static_cast<std::uint16_t>(d);
  }
  return std::unexpected(commands::invalid_type_text(v, "u16"));
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(commands::invalid_type_text(v, "a string"));
}

// The three members, each absent (nullptr) or present.
std::expected<WsSettings, std::string> read_members(const nlohmann::json* enabled, const nlohmann::json* port,
                                                    const nlohmann::json* token) {
  WsSettings s;
  if (enabled) {
    auto b = read_bool(*enabled);
    if (!b) return std::unexpected(b.error());
    s.enabled = *b;
  }
  if (port) {
    auto p = read_port(*port);
    if (!p) return std::unexpected(p.error());
    s.port = *p;
  }
  if (token) {
    auto t = read_string(*token);
    if (!t) return std::unexpected(t.error());
    s.token = std::move(*t);
  }
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const WsSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["port"] = s.port;
  j["token"] = s.token;
  return j;
}

std::expected<WsSettings, std::string> read_settings(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() > 3)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 3 elements", value.size(), kRecord));
    auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    return read_members(at(0), at(1), at(2));
  }
  if (!value.is_object()) return std::unexpected(commands::invalid_type_text(value, kRecord));
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  return read_members(member("enabled"), member("port"), member("token"));
}

WsSettings load_settings() {
  auto object = config::load();
  if (!object.is_object()) return {};
  auto it = object.find(kSettingsKey);
  if (it == object.end()) return {};
  auto read = read_settings(*it);
  return read ? *read : WsSettings{};
}

std::expected<WsSettings, remote_access::SettingError> check_settings(WsSettings settings) {
  if (settings.port == 0) return std::unexpected(remote_access::SettingError::port());
  settings.token = std::string(text::trim(settings.token));
  return settings;
}

std::expected<void, remote_access::SettingError> save_settings(const WsSettings& settings) {
  auto saved = config::update(config::set_member(kSettingsKey, nlohmann::json(to_json(settings))));
  if (!saved) return std::unexpected(remote_access::SettingError::save(saved.error()));
  return {};
}

}  // namespace ws_api
