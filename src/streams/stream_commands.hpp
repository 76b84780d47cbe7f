#pragma once
// The page's stream commands that need no player: the interface list, whether mDNS can run,
// the start of discovery, the list of one protocol and the local-network probe. All run on the
// main thread and answer at once; they read the discovery state from the App record.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

namespace aoip::ip::discovery {

// stream_list's `protocol` argument: one of the four protocol texts.
std::optional<std::string> check_protocol(const nlohmann::json& value);

commands::Reply stream_nics(commands::Call& call);
commands::Reply stream_mdns_available(commands::Call& call);
commands::Reply stream_discovery_start(commands::Call& call);
commands::Reply stream_list(commands::Call& call);
commands::Reply stream_probe_local_network(commands::Call& call);

}  // namespace aoip::ip::discovery
