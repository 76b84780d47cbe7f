#include "audio/audio_routing.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "base/log.hpp"
#include "commands/main_loop.hpp"
#include "base/runtime.hpp"

namespace audio_output {

namespace {

auto logger() { return logging::get("audio_output"); }

constexpr std::array<std::string_view, 4> kConfigKeys = {"host", "deviceId", "channelPair", "sampleRate"};

std::string type_error(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_util::type_name(v), expected);
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& v) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMax) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", u));
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(kMax))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", i));
    return static_cast<std::uint32_t>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && d >= 0 && d <= kMax) return static_cast<std::uint32_t>(d);
    return std::unexpected(type_error(v, "u32"));
  }
  return std::unexpected(type_error(v, "u32"));
}

// The four values in the order of kConfigKeys.
std::expected<AudioTargetConfig, std::string> read_fields(const std::array<const nlohmann::json*, 4>& f) {
  AudioTargetConfig c;
  auto host = read_string(*f[0]);
  if (!host) return std::unexpected(host.error());
  auto device = read_string(*f[1]);
  if (!device) return std::unexpected(device.error());
  auto pair = read_u32(*f[2]);
  if (!pair) return std::unexpected(pair.error());
  auto rate = read_u32(*f[3]);
  if (!rate) return std::unexpected(rate.error());
  return AudioTargetConfig{std::move(*host), std::move(*device), *pair, *rate};
}

}  // namespace

nlohmann::ordered_json to_json(const AudioOutputDevice& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["host"] = d.host;
  j["default"] = d.is_default;
  j["channelCount"] = d.channel_count;
  j["supportedSampleRates"] = d.supported_sample_rates;
  return j;
}

nlohmann::ordered_json to_json(const AudioTargetConfig& c) {
  nlohmann::ordered_json j;
  j["host"] = c.host;
  j["deviceId"] = c.device_id;
  j["channelPair"] = c.channel_pair;
  j["sampleRate"] = c.sample_rate;
  return j;
}

std::expected<AudioTargetConfig, std::string> read_target_config(const nlohmann::json& value) {
  std::array<const nlohmann::json*, 4> fields{};
  if (value.is_array()) {
    if (value.size() != kConfigKeys.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct AudioTargetConfig with 4 elements", value.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  if (!value.is_object()) return std::unexpected(type_error(value, "struct AudioTargetConfig"));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(std::string(kConfigKeys[i]));
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kConfigKeys[i]));
    fields[i] = &*it;
  }
  return read_fields(fields);
}

std::vector<AudioOutputDevice> list_wasapi_devices(AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto d = host.default_device(); d && *d) default_name = (*d)->name;

  std::vector<AudioOutputDevice> out;
  auto list = host.devices();
  if (!list) return out;
  for (const auto& device : *list) {
    auto playback = host.has_output_configs(device);
    if (!playback || !*playback || !device.name) continue;
    AudioOutputDevice e;
    e.id = *device.name;
    e.name = *device.name;
    e.host = std::string(kSystemHost);
    e.is_default = default_name && *default_name == *device.name;
    e.channel_count = 2;
    std::uint32_t rate = kProgrammeRate;
    if (auto config = host.default_config(device)) {
      e.channel_count = config->channels;
      rate = config->rate;
    }
    e.supported_sample_rates = {rate};
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AudioOutputDevice> list_audio_devices(AudioHost& host, std::optional<std::string_view> filter) {
  const std::string_view wanted = filter.value_or("all");
  if (wanted != kSystemHost && wanted != "all") return {};
  try {
    return runtime::run_blocking([&host] { return list_wasapi_devices(host); });
  } catch (const std::exception& e) {
    logger()->warn("listing the WASAPI devices failed: {}", e.what());
  } catch (...) {
    logger()->warn("listing the WASAPI devices failed: {}", "unknown failure");
  }
  return {};
}

std::expected<void, std::string> route_audio(AudioOutputEngine& engine, app::MainLoop* loop,
                                             std::optional<std::string_view> target_host,
                                             RoutingOperation operation) {
  std::lock_guard routing(AUDIO_ROUTING);
  const bool on_main = (target_host && *target_host == kAsioHost) || engine.get_current_config().host == kAsioHost;
  if (on_main) {
    if (!loop) return std::unexpected(std::string(app::kDroppedJob));
    auto result = app::on_main_thread(*loop, operation);
    if (!result) return std::unexpected(result.error());
    return *result;
  }
  try {
    return runtime::run_blocking(operation);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the audio task failed"));
  }
}

}  // namespace audio_output
