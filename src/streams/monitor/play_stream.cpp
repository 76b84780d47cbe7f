/*
 * Starts playback of a discovered stream in steps: look up the record, build a target for the
 * channel pair, hand it to the player, answer. A step that fails returns its error at once, so the
 * player is reached only with a finished target.
 */
#include "streams/monitor/play_stream.hpp"

#include <memory>

#include "commands/shared.hpp"
#include "control/app_control.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/monitor/target_for.hpp"
#include "streams/net.hpp"

namespace aoip::monitor {

commands::Reply play_stream(commands::Call& call) {
  const auto id = commands::arg<std::string>(call, "id");
  auto* state = call.app.ip_state;
  // A missing discovery state ends in the same not_found answer as an unknown id.
  auto entry = state ? state->store()->find(id) : std::nullopt;
  if (!entry) return commands::fail(to_json(StreamError{StreamError::Kind::not_found, {}}));
  auto target = target_for(*entry, commands::arg<std::uint16_t>(call, "left"), commands::arg<std::uint16_t>(call, "right"),
                           state->interfaces());
  if (!target) return commands::fail(to_json(target.error()));
  auto started = control::AppControl(call.app).play_stream(std::make_shared<const PlayableStream>(std::move(*target)));
  if (!started) {
    if (!started.error())
      return commands::fail(to_json(StreamError{StreamError::Kind::socket, "the player is not available"}));
    return commands::fail(std::move(*started.error()));
  }
  return commands::ok();
}

}  // namespace aoip::monitor
