#pragma once
// Output devices and audio routing: the device list, the JSON forms of the routing records,
// and route_audio, which runs every reconfiguration of the output engine one at a time on
// the thread its host needs.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_output.hpp"

namespace app {
class MainLoop;
}

namespace audio_output {

// One reconfiguration at a time: a second request waits until the first one's stream is
// open or its error is known. Held by route_audio only.
inline std::mutex AUDIO_ROUTING;

// Keys id, name, host, default, channelCount, supportedSampleRates.
nlohmann::ordered_json to_json(const AudioOutputDevice& device);
// Keys host, deviceId, channelPair, sampleRate.
nlohmann::ordered_json to_json(const AudioTargetConfig& config);

// An object with all four keys (others ignored) or an array of exactly the four values in
// that order. A missing or mistyped key fails with the reader's message.
std::expected<AudioTargetConfig, std::string> read_target_config(const nlohmann::json& value);

// Every playback device of the system host, in the host's order. Blocking; never fails (an
// unreadable list gives an empty one).
std::vector<AudioOutputDevice> list_wasapi_devices(AudioHost& host);

// The command's list: the system host's devices for "wasapi" and "all" (exact text; none
// means "all"), nothing for any other host. Runs the listing on the blocking pool.
std::vector<AudioOutputDevice> list_audio_devices(AudioHost& host, std::optional<std::string_view> filter);

using RoutingOperation = std::function<std::expected<void, std::string>()>;

// Holds AUDIO_ROUTING while `operation` runs: on the main thread (through `loop`) when the
// target host or the host in force is "asio", else on the blocking pool. Called from the
// worker pool; blocks until the operation's result is known.
std::expected<void, std::string> route_audio(AudioOutputEngine& engine, app::MainLoop* loop,
                                             std::optional<std::string_view> target_host,
                                             RoutingOperation operation);

}  // namespace audio_output
