#pragma once
// The scripted RTSP server (rtsp_peer.py) as a test peer: started in a network namespace of the
// test (or here, for loopback), ended on destruction. Its sessions answer DESCRIBE as their
// mode says (good, redirected, no_length, truncated, slow, trickle; see the script).

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/support.hpp"

namespace stream_test {

// A RAVENNA-like session description: `channels` of L24 at 48 kHz to group:5004.
inline std::string ravenna_sdp(const std::string& session, const std::string& source, const std::string& group,
                               int channels) {
  return "v=0\r\no=- 1 1 IN IP4 " + source + "\r\ns=" + session + "\r\nc=IN IP4 " + group +
         "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/" + std::to_string(channels) +
         "\r\na=ptime:1\r\n";
}

class RtspPeer {
 public:
  // sessions: {name: {"mode": ..., "sdp": ...}}; ns null runs it in this process's namespace.
  RtspPeer(const test_support::NetNamespace* ns, const std::string& bind, std::uint16_t port,
           const nlohmann::json& sessions)
      : port_(port) {
    const auto config = dir_.path() / "config.json";
    log_ = dir_.path() / "requests.log";
    test_support::write_file(
        config, nlohmann::json{{"bind", bind}, {"port", port}, {"log", log_.string()}, {"sessions", sessions}}.dump());
    std::vector<std::string> argv = ns ? ns->exec_prefix() : std::vector<std::string>{};
    argv.insert(argv.end(),
                {"python3", std::string(SORVANTA_SOURCE_DIR) + "/tests/streams/rtsp_peer.py", config.string()});
    pid_ = test_support::spawn_program(argv, (dir_.path() / "peer.log").string());
  }
  ~RtspPeer() { end(); }
  RtspPeer(const RtspPeer&) = delete;
  RtspPeer& operator=(const RtspPeer&) = delete;

  // Waits until it listens.
  bool ready(std::chrono::milliseconds within = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (!requests_and_ready().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The request lines received so far, in order.
  std::vector<std::string> requests() const {
    auto lines = requests_and_ready();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  void end() { test_support::end_program(std::exchange(pid_, -1)); }
  std::uint16_t port() const { return port_; }
  std::string log() const { return test_support::read_file(dir_.path() / "peer.log"); }

 private:
  std::vector<std::string> requests_and_ready() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(log_, ec)) return out;
    const std::string text = test_support::read_file(log_);
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  test_support::TempDir dir_;
  std::filesystem::path log_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace stream_test
