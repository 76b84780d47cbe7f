#pragma once
// A fake Livewire node (tests/streams/livewire_node.py) run inside a namespace the test made,
// driven line by line: what it advertises, what its routing protocol answers, and how often it
// was asked.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/peer_process.hpp"
#include "support/netns.hpp"

namespace stream_test {

class LivewireNode {
 public:
  // `address`: serve the routing protocol on that address only; `routing` false: not at all.
  explicit LivewireNode(const test_support::NetNamespace& ns, const std::string& address = "", bool routing = true)
      : process_(spawn(ns, argv(address, routing))) {}

  // Whether the node runs and answers (its sockets are open once it does).
  bool ready() { return process_.ask("count", std::chrono::seconds(20)).starts_with("queries "); }
  bool advert(const nlohmann::json& wanted) { return process_.ask("advert " + wanted.dump()) == "ok"; }
  bool reply(const std::vector<std::string>& lines) { return process_.ask("reply " + nlohmann::json(lines).dump()) == "ok"; }
  bool trickle() { return process_.ask("trickle") == "ok"; }
  // (advertisement queries heard, routing connections accepted)
  std::pair<int, int> count() {
    int queries = -1, connections = -1;
    std::sscanf(process_.ask("count").c_str(), "queries %d connections %d", &queries, &connections);
    return {queries, connections};
  }

 private:
  // Forked from a thread inside the namespace, so the node lives there without the mount work
  // of `ip netns exec`.
  static test_support::PeerProcess spawn(const test_support::NetNamespace& ns, std::vector<std::string> argv) {
    test_support::EnterNamespace inside(ns);
    return test_support::PeerProcess(std::move(argv));
  }
  static std::vector<std::string> argv(const std::string& address, bool routing) {
    std::vector<std::string> a = {"/usr/bin/python3", SORVANTA_SOURCE_DIR "/tests/streams/livewire_node.py"};
    if (!address.empty()) a.insert(a.end(), {"--address", address});
    if (!routing) a.push_back("--no-routing");
    return a;
  }
  test_support::PeerProcess process_;
};

}  // namespace stream_test
