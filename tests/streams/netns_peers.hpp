#pragma once
// A receiving namespace joined to two sending peers by two veth pairs, for the tests that need
// real multicast between interfaces: rx 10.<n>.1.1 <-> tx1 10.<n>.1.2 and rx 10.<n>.2.1 <->
// tx2 10.<n>.2.2, each end with a 224.0.0.0/4 route. Everything is removed on destruction.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "streams/ip/sap.hpp"
#include "support/netns.hpp"

namespace stream_test {

struct Peers {
  std::unique_ptr<test_support::NetNamespace> rx, tx1, tx2;
  std::string rx1, peer1, rx2, peer2;  // the four addresses
  std::string rx_if1, rx_if2;           // the receiving ends' interface names
  std::string tx_if1, tx_if2;           // the sending ends' interface names

  explicit Peers(int subnet) {
    const std::string base = "10." + std::to_string(subnet) + ".";
    rx1 = base + "1.1", peer1 = base + "1.2", rx2 = base + "2.1", peer2 = base + "2.2";
    rx = std::make_unique<test_support::NetNamespace>("rx");
    tx1 = std::make_unique<test_support::NetNamespace>("tx1");
    tx2 = std::make_unique<test_support::NetNamespace>("tx2");
    std::tie(rx_if1, tx_if1) = link(*tx1, rx1, peer1, 1);
    std::tie(rx_if2, tx_if2) = link(*tx2, rx2, peer2, 2);
  }

 private:
  // A veth pair rx <-> tx; the sending end routes 224.0.0.0/4 out of it. Answers rx's end and
  // tx's end.
  std::pair<std::string, std::string> link(const test_support::NetNamespace& tx, const std::string& rx_addr, const std::string& tx_addr,
                   int n) {
    const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(n);
    const std::string a = "sva" + tag, b = "svb" + tag;
    const bool ok = test_support::run_program({"ip", "link", "add", a, "netns", rx->name(), "type", "veth", "peer",
                                               "name", b, "netns", tx.name()}) == 0 &&
                    rx->ip({"addr", "add", rx_addr + "/24", "dev", a}) && tx.ip({"addr", "add", tx_addr + "/24", "dev", b}) &&
                    rx->ip({"link", "set", a, "up"}) && tx.ip({"link", "set", b, "up"}) &&
                    tx.ip({"route", "add", "224.0.0.0/4", "dev", b});
    if (!ok) throw std::runtime_error("setting up the veth pair " + a + " failed");
    return {a, b};
  }
};

// The SAP announcement of stream n from Peers(subnet)'s first sender: no authentication,
// hash n + 1, origin 10.<subnet>.1.2, describing `session_name` as L24/48000/2 on
// 239.<subnet>.<n / 250>.<n % 250 + 1>:5004, then `more_lines` of the description.
inline std::vector<std::uint8_t> sap_announcement(int n, int subnet, const std::string& session_name,
                                                  std::string_view more_lines = {}) {
  const std::string net = std::to_string(subnet);
  const std::string sdp = "v=0\r\no=- " + std::to_string(n) + " 1 IN IP4 10." + net + ".1.2\r\ns=" + session_name +
                          "\r\nc=IN IP4 239." + net + "." + std::to_string(n / 250) + "." +
                          std::to_string(n % 250 + 1) +
                          "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n" +
                          std::string(more_lines);
  std::vector<std::uint8_t> d(8 + sdp.size());
  d[0] = 0x20;
  d[2] = static_cast<std::uint8_t>((n + 1) >> 8);
  d[3] = static_cast<std::uint8_t>(n + 1);
  d[4] = 10, d[5] = static_cast<std::uint8_t>(subnet), d[6] = 1, d[7] = 2;
  std::copy(sdp.begin(), sdp.end(), d.begin() + 8);
  return d;
}

// A socket sending to the SAP group and port with a TTL of 1, opened in the namespace the
// calling thread is in; fd() is negative where it could not be opened.
class SapSender {
 public:
  SapSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const unsigned char ttl = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(aoip::ip::discovery::kSapPort);
    to_.sin_addr.s_addr = htonl(aoip::ip::discovery::kSapGroup.value);
  }
  ~SapSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  SapSender(const SapSender&) = delete;
  SapSender& operator=(const SapSender&) = delete;
  int fd() const { return fd_; }
  bool send(const std::vector<std::uint8_t>& d) const {
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(d.size());
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Sends one datagram to group:port from inside `ns` (out of its only veth).
inline bool send_multicast(const test_support::NetNamespace& ns, const std::string& group, std::uint16_t port,
                           std::string_view bytes) {
  test_support::EnterNamespace inside(ns);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const unsigned char ttl = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  const auto n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

// ffmpeg's SAP muxer announcing a 1 kHz tone as L16 or L24 to `group`, from inside `ns`.
struct Announcer {
  pid_t pid = -1;
  Announcer(const test_support::NetNamespace& ns, const std::string& group, const char* codec, const char* title,
            bool payload_type_98 = false) {
    auto argv = ns.exec_prefix();
    std::vector<std::string> rest = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                     "-i", "sine=frequency=1000:sample_rate=48000", "-ac", "2", "-c:a", codec,
                                     "-metadata", std::string("title=") + title};
    if (payload_type_98) rest.insert(rest.end(), {"-payload_type", "98"});
    rest.insert(rest.end(), {"-f", "sap", "sap://" + group + ":5004?announce_addr=239.255.255.255&ttl=1"});
    argv.insert(argv.end(), rest.begin(), rest.end());
    pid = test_support::spawn_program(argv, {});
  }
  // SIGTERM: ffmpeg ends its output and announces the deletion.
  void end() { test_support::end_program(std::exchange(pid, -1)); }
  // SIGKILL: gone without a word, as a transmitter that loses power.
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Announcer() { end(); }
};

}  // namespace stream_test
