/*
 * Answers the page's stream commands, mostly from the discovery state in the App record, which may
 * be absent. Without that state the interface list comes from the system, a start does nothing,
 * and the stream list is empty. The mDNS check and the network probe do not use the state at all.
 */
#include "streams/stream_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique_fd.hpp"
#include "commands/shared.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/net.hpp"

namespace aoip::ip::discovery {

std::optional<std::string> check_protocol(const nlohmann::json& value) {
  // No value means the argument is accepted; anything but a known protocol text yields the error.
  if (value.is_string() && model::protocol_from_text(value.get<std::string>())) return std::nullopt;
  return model::protocol_error(value);
}

commands::Reply stream_nics(commands::Call& call) {
  const auto list = call.app.ip_state ? call.app.ip_state->interfaces() : aoip::net::interfaces_named();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : list) out.push_back(to_json(IfaceInfo{i.name, ::net::to_string(i.address)}));
  return commands::ok(std::move(out));
}

commands::Reply stream_mdns_available(commands::Call&) { return commands::ok(aoip::net::mdns_port_available()); }

commands::Reply stream_discovery_start(commands::Call& call) {
  auto* state = call.app.ip_state;
  // A second start while discovery runs is a success that changes nothing.
  if (!state || state->running()) return commands::ok();
  if (auto started = state->start(call.app.events); !started) return commands::fail(started.error());
  return commands::ok();
}

commands::Reply stream_list(commands::Call& call) {
  const auto protocol = model::protocol_from_text(commands::arg<std::string>(call, "protocol"));
  // An unknown protocol gives an empty list here, not an error.
  if (!call.app.ip_state || !protocol) return commands::ok(nlohmann::ordered_json::array());
  return commands::ok(model::to_json(call.app.ip_state->store()->by_protocol(*protocol)));
}

commands::Reply stream_probe_local_network(commands::Call&) {
  // Only so that a system with a local-network permission asks the user; every error is moot.
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0xE0000001);  // 224.0.0.1
    to.sin_port = htons(1);
    ::sendto(fd.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return commands::ok();
}

}  // namespace aoip::ip::discovery
