#pragma once
// The network-stream benchmarks' receiver: a stereo pair of an L24 48 kHz multicast stream,
// played by a session started inside the receiving namespace.

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <string>

#include "audio/audio_output.hpp"
#include "streams/monitor/session.hpp"
#include "support/netns.hpp"

namespace bench {

// Channels 0 and 1 of an L24 48 kHz stream of `channels` channels on group:port.
inline aoip::monitor::Target l24_target(std::string id, std::string name, std::size_t channels, const char* group,
                                        std::uint16_t port) {
  aoip::monitor::Target target;
  target.id = std::move(id);
  target.name = std::move(name);
  target.channels = channels;
  target.bytes_per_sample = 3;
  target.left = 0;
  target.right = 1;
  inet_pton(AF_INET, group, &target.group.value);
  target.group.value = ntohl(target.group.value);
  target.rate = 48000;
  target.port = port;
  return target;
}

// The session playing `target` into `engine`, its socket opened inside `ns`; null, with the
// error on stderr, where it does not start.
inline std::unique_ptr<aoip::monitor::Session> start_session(const aoip::monitor::Target& target,
                                                             audio_output::AudioOutputEngine& engine,
                                                             const test_support::NetNamespace& ns) {
  test_support::EnterNamespace inside(ns);
  auto started = aoip::monitor::Session::start(target, engine);
  if (!started) {
    std::fprintf(stderr, "session: %s\n", to_json(started.error()).dump().c_str());
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace bench
