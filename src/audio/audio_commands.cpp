/*
 * Handlers for the audio commands, each turning a Call into a Reply. Reads and the meter reset
 * answer straight from the app's engine or hub. The two handlers that change the output wrap the
 * engine call in a closure for route_audio, and its expected result becomes the reply.
 */
#include "audio/audio_commands.hpp"

#include <nlohmann/json.hpp>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "audio/audio_routing.hpp"
#include "commands/shared.hpp"

namespace audio_output {

using commands::Call;
using commands::Reply;

std::optional<std::string> check_target_config(const nlohmann::json& value) {
  if (auto c = read_target_config(value); !c) return c.error();
  return std::nullopt;
}

Reply reset_meters(Call& c) {
  c.app.meter_hub->reset_all();
  return commands::ok();
}

Reply list_audio_devices(Call& c) {
  auto filter = commands::opt_arg<std::string>(c, "host");
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : audio_output::list_audio_devices(c.app.engine->host(), filter)) out.push_back(to_json(d));
  return commands::ok(std::move(out));
}

Reply configure_audio(Call& c) {
  // Dereferenced without a test: the same value must have passed check_target_config first, since
  // a failed read holds no config.
  auto config = *read_target_config(c.args.at("config"));
  auto& engine = *c.app.engine;
  return commands::from_expected(
      route_audio(engine, c.app.loop, config.host, [&engine, config] { return engine.switch_config(config); }));
}

Reply set_audio_device(Call& c) {
  auto device = commands::arg<std::string>(c, "deviceId");
  auto& engine = *c.app.engine;
  // Only the device is named here, so no host is passed on.
  return commands::from_expected(
      route_audio(engine, c.app.loop, std::nullopt, [&engine, device] { return engine.switch_device(device); }));
}

Reply get_audio_config(Call& c) { return commands::ok(to_json(c.app.engine->get_current_config())); }

}  // namespace audio_output
