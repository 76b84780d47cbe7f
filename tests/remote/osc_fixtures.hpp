/*
 * Gives tests both ends of an OSC exchange. Calls that reach FakeControl are noted as short
 * strings, and volume, mute and loop also change `state`, so a later view() shows their effect.
 * Tests write to `state` and `meters` directly to create changes for the service to report. Peer
 * owns one IPv4 socket: it sends encoded messages to a port, and messages() drains and decodes the
 * datagrams that come back.
 */
#pragma once
// A player-control stand-in that records what the OSC service asks of it, and a UDP peer on
// loopback that sends raw datagrams and reads back what comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/player_control.hpp"
#include "remote/osc/osc_packet.hpp"

namespace osc_test {

struct FakeControl : osc::PlayerControl {
  std::mutex mutex;
  std::vector<std::string> calls;
  osc::PlayerView state;
  osc::MeterView meters;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  bool saw(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Hands over the calls noted so far and leaves the list empty, so the next check sees only what
  // came after this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  void play() override { note("play"); }
  void pause() override { note("pause"); }
  void stop() override { note("stop"); }
  void seek_ms(std::int64_t ms) override { note("seek " + std::to_string(ms)); }
  void skip_ms(std::int64_t ms) override { note("skip " + std::to_string(ms)); }
  void step_frame() override { note("frame"); }
  void set_volume(std::uint32_t v) override {
    // note() takes the mutex itself, so it has to finish before the lock below; std::mutex is not
    // recursive. The note keeps the raw value while the state is capped: 150 is noted as "volume
    // 150" and stored as 100.
    note("volume " + std::to_string(v));
    std::lock_guard lock(mutex);
    state.volume = std::min<std::uint32_t>(v, 100);
  }
  void set_mute(bool b) override {
    note(std::string("mute ") + (b ? "1" : "0"));
    std::lock_guard lock(mutex);
    state.muted = b;
  }
  void set_loop(bool b) override {
    note(std::string("loop ") + (b ? "1" : "0"));
    std::lock_guard lock(mutex);
    state.loop = b;
  }
  void set_fullscreen(bool b) override { note(std::string("fullscreen ") + (b ? "1" : "0")); }
  void reset_meters() override { note("reset"); }
  std::expected<void, std::string> load_file(std::string_view path, bool autoplay) override {
    note("load " + std::string(path) + (autoplay ? " play" : " cue"));
    if (path == "bad") return std::unexpected(std::string("not an absolute path: bad"));
    return {};
  }
  osc::PlayerView view() override {
    std::lock_guard lock(mutex);
    return state;
  }
  osc::MeterView take_meters() override {
    std::lock_guard lock(mutex);
    auto copy = meters;
    // Peaks are handed out once and then start again from zero; the other meter fields stay as the
    // test set them.
    meters.peak_l = meters.peak_r = 0.0f;
    return copy;
  }
};

// A UDP socket on 127.0.0.1 (or `bind_ip`) with an ephemeral port.
class Peer {
 public:
  explicit Peer(const char* bind_ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel picks one at bind; getsockname reads it back for
    // port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  // A copy would share the descriptor and close it a second time.
  Peer(const Peer&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void send(std::uint16_t port, const osc::Message& m) { send_to(port, osc::encode_message(m)); }

  // One datagram within `timeout`, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so nothing is cut off. An empty datagram comes back
    // as an empty vector, not as nullopt.
    std::vector<std::uint8_t> buf(65536);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Every message that arrives within `timeout`, bundles flattened.
  std::vector<osc::Message> messages(std::chrono::milliseconds timeout = std::chrono::milliseconds(300)) {
    std::vector<osc::Message> out;
    // The time-out starts afresh for each datagram, so the call goes on until there has been that
    // much silence, and costs one whole time-out even when nothing comes. Datagrams that do not
    // decode are dropped.
    while (auto d = receive(timeout)) {
      auto decoded = osc::decode_packet(*d);
      if (decoded) out.insert(out.end(), decoded->begin(), decoded->end());
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace osc_test
