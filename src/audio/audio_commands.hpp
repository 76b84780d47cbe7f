#pragma once
// The page's audio commands: the meters' reset, the output-device list, and the routing
// commands that reconfigure the engine (serialized by route_audio; device work on the
// blocking pool, main-thread work through on_main_thread).

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/registry.hpp"

namespace audio_output {

// The record check of configure_audio's `config` (AudioTargetConfig): the reader's message.
std::optional<std::string> check_target_config(const nlohmann::json& value);

commands::Reply reset_meters(commands::Call& call);
commands::Reply list_audio_devices(commands::Call& call);  // {host?}
commands::Reply configure_audio(commands::Call& call);     // {config}
commands::Reply set_audio_device(commands::Call& call);    // {deviceId}
commands::Reply get_audio_config(commands::Call& call);

}  // namespace audio_output
