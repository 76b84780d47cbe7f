/*
 * Turns routing records into JSON and back, lists the playback devices, and runs changes to the
 * output engine under one lock. A listing passes from list_audio_devices, which checks the host
 * filter, to list_wasapi_devices on the blocking pool. route_audio picks the thread for an
 * operation and reports an exception from the pool as the same kind of text error the operation
 * returns.
 */
#include "audio/audio_routing.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commands/main_loop.hpp"
#include "commands/record_reader.hpp"

namespace audio_output {

namespace {

auto logger() { return logging::get("audio_output"); }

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
  // Entry order matters: it gives each value's position in the array form.
  static constexpr commands::Field<AudioTargetConfig> kFields[] = {
      {"host", &AudioTargetConfig::host},
      {"deviceId", &AudioTargetConfig::device_id},
      {"channelPair", &AudioTargetConfig::channel_pair},
      {"sampleRate", &AudioTargetConfig::sample_rate},
  };
  return commands::read_record(value, {"struct AudioTargetConfig", commands::ArrayForm::accepted}, kFields);
}

std::vector<AudioOutputDevice> list_wasapi_devices(AudioHost& host) {
  std::optional<std::string> default_name;
  // A failed query or no default device leaves this empty, and then no entry is marked as default.
  if (auto d = host.default_device(); d && *d) default_name = (*d)->name;

  std::vector<AudioOutputDevice> out;
  auto list = host.devices();
  if (!list) return out;
  for (const auto& device : *list) {
    auto playback = host.has_output_configs(device);
    // The name doubles as the id, so a nameless device is skipped, as is one whose output query
    // fails.
    if (!playback || !*playback || !device.name) continue;
    AudioOutputDevice e;
    e.id = *device.name;
    e.name = *device.name;
    e.host = std::string(kSystemHost);
    e.is_default = default_name && *default_name == *device.name;
    // Stereo at kProgrammeRate stands when the default configuration cannot be read; one of 6
    // channels at 44100 gives 6 and {44100}.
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
  // Taken before the current host is read, so no other route_audio call can change it before the
  // operation runs. The mutex is not recursive: an operation must not call route_audio.
  std::lock_guard routing(AUDIO_ROUTING);
  // Leaving "asio" counts too: a switch from "asio" to "wasapi" still runs on the main thread.
  const bool on_main = (target_host && *target_host == kAsioHost) || engine.get_current_config().host == kAsioHost;
  if (on_main) {
    if (!loop) return std::unexpected(std::string(app::kDroppedJob));
    auto result = app::on_main_thread(*loop, operation);
    // The outer error means the loop gave no result; the inner value is the operation's own
    // outcome.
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
