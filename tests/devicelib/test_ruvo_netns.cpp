// The device library on a real link: two network namespaces made by the test, joined by a
// veth pair. The library runs in one ("ctl"); in the other ("peer") run an avahi-daemon
// without D-Bus that publishes static service files, and fake devices of ours. Nothing
// leaves the two namespaces.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo.h"
#include "support/avahi_peer.hpp"
#include "support/netns.hpp"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using test_support::AvahiPeer;
using test_support::Bytes;
using test_support::DeviceModel;
using test_support::EnterNamespace;
using test_support::FakeDevice;
using test_support::Message;
using test_support::NetNamespace;
using test_support::TempDir;
using test_support::VethLink;
namespace reply = test_support::ruvo_reply;

namespace {

constexpr const char* ctl_addr = "10.77.0.1";
constexpr const char* peer_addr = "10.77.0.2";
constexpr const char* ravenna = "_ravenna_session._sub._rtsp._tcp.local.";

std::uint32_t ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A device announced whole in one message: PTR, SRV and A.
Bytes announce(const std::string& name, const char* address, std::uint16_t port = 4440) {
  const std::string inst = name + "._netaudio-arc._udp.local";
  const std::string host = name + ".local";
  const std::uint32_t a = ip(address);
  std::uint8_t bytes[4];
  std::memcpy(bytes, &a, 4);
  return Message()
      .answer("_netaudio-arc._udp.local", 12, test_support::ptr(inst))
      .additional(inst, 33, test_support::srv(port, host))
      .additional(host, 1, test_support::a(bytes[0], bytes[1], bytes[2], bytes[3]))
      .bytes();
}

// The threads of this process by id.
std::set<int> threads() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(std::stoi(e.path().filename()));
  return out;
}

// The processor time a thread of this process has used, in seconds.
double cpu_seconds(int tid) {
  std::istringstream in(test_support::read_file("/proc/self/task/" + std::to_string(tid) + "/stat"));
  std::string text = in.str();
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The datagrams the kernel dropped on this namespace's sockets of UDP port 5353 (filtered or
// overflowing).
long port_5353_drops() {
  std::istringstream in(test_support::read_file("/proc/thread-self/net/udp"));
  std::string line;
  std::getline(in, line);
  long drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 12 && f[1].ends_with(":14E9")) drops += std::stol(f.back());
  }
  return drops;
}

// A UDP socket in the calling thread's namespace, optionally bound and joined.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Udp() { ::close(fd); }
  bool bind_to(const char* addr, std::uint16_t port, bool reuse) {
    const int one = 1;
    // Each datagram carries the kernel's arrival time (receive_stamped).
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    if (reuse) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip(addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool join(const char* group, const char* on) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = ip(group);
    m.imr_interface.s_addr = ip(on);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  void send_to(const Bytes& b, const char* addr, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip(addr);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within the time, with its sender.
  std::optional<std::pair<Bytes, std::uint32_t>> receive(std::chrono::milliseconds within) {
    auto d = receive_stamped(within);
    if (!d) return std::nullopt;
    return std::pair{std::move(d->bytes), d->from};
  }
  // The same, with the time the kernel took the datagram in, so spacing between datagrams
  // does not depend on when this thread was scheduled to read them.
  struct Stamped {
    Bytes bytes;
    std::uint32_t from = 0;
    std::chrono::nanoseconds arrived{};
  };
  std::optional<Stamped> receive_stamped(std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    Stamped out;
    out.bytes.resize(9000);
    sockaddr_in from{};
    iovec iov{out.bytes.data(), out.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return std::nullopt;
    out.bytes.resize(static_cast<std::size_t>(n));
    out.from = from.sin_addr.s_addr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        out.arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    return out;
  }
};

// The two namespaces and the link; the test body runs inside "ctl".
class RuvoNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test_support::network_namespaces_refused(); !why.empty())
      GTEST_SKIP() << "the kernel refuses network namespaces: " << why;
    ctl = std::make_unique<NetNamespace>("ctl");
    peer = std::make_unique<NetNamespace>("peer");
    link = std::make_unique<VethLink>(*ctl, ctl_addr, *peer, peer_addr);
    inside = std::make_unique<EnterNamespace>(*ctl);
    ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
    ASSERT_EQ(ruvo_context_set_interface(ctx, link->left_if.c_str()), RUVO_OK);
    ASSERT_EQ(ruvo_context_add_service_type(ctx, ravenna), RUVO_OK);
  }
  void TearDown() override {
    ruvo_context_destroy(ctx);
    inside.reset();
    link.reset();
    peer.reset();
    ctl.reset();
  }

  // Lists the published devices by name.
  std::map<std::string, ruvo_device_entry> devices(ruvo_browse* b) {
    size_t count = 0;
    EXPECT_EQ(ruvo_browse_list(b, nullptr, 0, &count), RUVO_OK);
    std::vector<ruvo_device_entry> e(count + 1);
    EXPECT_EQ(ruvo_browse_list(b, e.data(), e.size(), &count), RUVO_OK);
    std::map<std::string, ruvo_device_entry> out;
    for (size_t i = 0; i < count; ++i) out[e[i].name] = e[i];
    return out;
  }

  // Polls until the condition holds or the time is up.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // Whether anything holds port 5353 in ctl: a socket without address reuse cannot bind.
  static bool port_5353_held() {
    Udp probe;
    return !probe.bind_to("0.0.0.0", 5353, false);
  }

  std::unique_ptr<NetNamespace> ctl, peer;
  std::unique_ptr<VethLink> link;
  std::unique_ptr<EnterNamespace> inside;
  ruvo_context* ctx = nullptr;
};

TEST_F(RuvoNetns, BrowserSocketLifecycle) {
  // Port 5353 held by a socket that does not allow reuse: the start fails with the bind
  // error, and the context stays usable.
  auto holder = std::make_unique<Udp>();
  ASSERT_TRUE(holder->bind_to("0.0.0.0", 5353, false));
  ruvo_browse* b1 = nullptr;
  EXPECT_EQ(ruvo_browse_start(ctx, &b1), RUVO_ERR_BROWSER);
  EXPECT_EQ(ruvo_context_last_socket_error(ctx), EADDRINUSE);
  holder.reset();

  ASSERT_EQ(ruvo_browse_start(ctx, &b1), RUVO_OK);
  EXPECT_EQ(ruvo_context_last_socket_error(ctx), 0);
  ruvo_browse* b2 = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b2), RUVO_OK);
  EXPECT_TRUE(port_5353_held());
  ruvo_browse_stop(b1);
  EXPECT_TRUE(port_5353_held());  // one browse handle left: still running
  ruvo_browse_stop(b2);
  EXPECT_FALSE(port_5353_held());

  // An interface name the machine does not have: bound and joined on any address.
  ASSERT_EQ(ruvo_context_set_interface(ctx, "en9"), RUVO_OK);
  ASSERT_EQ(ruvo_browse_start(ctx, &b1), RUVO_OK);
  EXPECT_TRUE(port_5353_held());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ruvo_browse_wait(b1, 0, 300), RUVO_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ruvo_browse_stop(b1);
}

TEST_F(RuvoNetns, QueriesAndTheLinkLocalRule) {
  // A listener of ours in peer sees the browse query.
  std::unique_ptr<Udp> listener;
  std::unique_ptr<Udp> group_sender, near_sender, far_sender;
  ASSERT_TRUE(peer->ip({"addr", "add", "192.0.2.9/32", "dev", link->right_if}));
  ASSERT_TRUE(ctl->ip({"link", "set", link->left_if, "up"}));
  ASSERT_EQ(test_support::run_program({"ip", "netns", "exec", ctl->name(), "sysctl", "-qw",
                                       "net.ipv4.conf.all.rp_filter=0",
                                       "net.ipv4.conf." + link->left_if + ".rp_filter=0"}),
            0);
  {
    EnterNamespace in_peer(*peer);
    listener = std::make_unique<Udp>();
    ASSERT_TRUE(listener->bind_to("0.0.0.0", 5353, true));
    ASSERT_TRUE(listener->join("224.0.0.251", peer_addr));
    group_sender = std::make_unique<Udp>();
    ASSERT_TRUE(group_sender->bind_to(peer_addr, 0, false));
    near_sender = std::make_unique<Udp>();
    ASSERT_TRUE(near_sender->bind_to(peer_addr, 0, false));
    far_sender = std::make_unique<Udp>();
    ASSERT_TRUE(far_sender->bind_to("192.0.2.9", 0, false));
  }

  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  auto q = listener->receive_stamped(3s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->from, ip(ctl_addr));
  Bytes expected = {0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
  for (const char* t : {"_netaudio-arc._udp.local", "_netaudio-cmc._udp.local", "_netaudio-dbc._udp.local",
                        "_netaudio-chan._udp.local", "_ravenna_session._sub._rtsp._tcp.local"}) {
    const Bytes n = test_support::labels(t);
    expected.insert(expected.end(), n.begin(), n.end());
    expected.insert(expected.end(), {0, 12, 0, 1});
  }
  EXPECT_EQ(q->bytes, expected);

  // In the first seconds the browse query goes out every 800 ms. Times are the kernel's
  // arrival times, each from the first query's.
  const auto first = q->arrived;
  const auto waited_from = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> again;
  while (again.size() < 2 && std::chrono::steady_clock::now() - waited_from < 3s) {
    auto d = listener->receive_stamped(100ms);
    if (d && d->from == ip(ctl_addr) && d->bytes == expected)
      again.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d->arrived - first));
  }
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NEAR(static_cast<double>(again[0].count()), 800, 150);
  EXPECT_NEAR(static_cast<double>(again[1].count()), 1600, 150);

  // To the group from the link: taken. Unicast from an address off the interface's
  // subnet: dropped. Unicast from the subnet: taken (it is sent last, so once it is listed
  // the other has arrived too).
  group_sender->send_to(announce("grp", "10.77.0.20"), "224.0.0.251", 5353);
  far_sender->send_to(announce("far", "10.77.0.21"), ctl_addr, 5353);
  near_sender->send_to(announce("near", "10.77.0.22"), ctl_addr, 5353);
  ASSERT_TRUE(eventually([&] { return devices(b).count("near") == 1; }, 5s));
  const auto listed = devices(b);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.count("grp"), 1u);
  EXPECT_EQ(listed.count("far"), 0u);
  EXPECT_EQ(listed.at("grp").ipv4, ip("10.77.0.20"));

  // Instances without an address are asked for again: a resolve (SRV and TXT) for one that
  // only a PTR named.
  group_sender->send_to(Message().answer("_netaudio-arc._udp.local", 12, test_support::ptr("lone._netaudio-arc._udp.local")).bytes(),
                        "224.0.0.251", 5353);
  bool resolved = false;
  const Bytes lone = test_support::labels("lone._netaudio-arc._udp.local");
  for (int i = 0; i < 50 && !resolved; ++i) {
    auto d = listener->receive(200ms);
    if (!d || d->second != ip(ctl_addr)) continue;
    const Bytes& m = d->first;
    if (m.size() >= 12 + lone.size() + 4 && std::equal(lone.begin(), lone.end(), m.begin() + 12))
      resolved = m[12 + lone.size() + 1] == 33 && m[5] >= 2;
  }
  EXPECT_TRUE(resolved);
  ruvo_browse_stop(b);
}

// A sender of ours in peer, bound to its address.
std::unique_ptr<Udp> peer_sender(const NetNamespace& peer) {
  EnterNamespace in_peer(peer);
  auto u = std::make_unique<Udp>();
  if (!u->bind_to(peer_addr, 0, false)) return nullptr;
  return u;
}

TEST_F(RuvoNetns, DatagramsWithoutRecordsNeverReachTheSocket) {
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  // Our own queries come back through the multicast loop and are dropped by the kernel.
  EXPECT_TRUE(eventually([] { return port_5353_drops() >= 2; }, 3s)) << port_5353_drops();

  // So are everybody else's questions; answers still arrive.
  const long before = port_5353_drops();
  Bytes question = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes name = test_support::labels("_netaudio-arc._udp.local");
  question.insert(question.end(), name.begin(), name.end());
  question.insert(question.end(), {0, 12, 0, 1});
  for (int i = 0; i < 20; ++i) sender->send_to(question, "224.0.0.251", 5353);
  sender->send_to(announce("heard", "10.77.0.30"), "224.0.0.251", 5353);
  EXPECT_TRUE(eventually([&] { return devices(b).count("heard") == 1; }, 5s));
  EXPECT_GE(port_5353_drops() - before, 20);
  ruvo_browse_stop(b);
}

TEST_F(RuvoNetns, ResolvingEndsByItsDeadline) {
  // Forty devices that never answer their query port (the peer has nothing there).
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  for (int i = 0; i < 40; ++i)
    sender->send_to(announce("mute" + std::to_string(i), peer_addr, static_cast<std::uint16_t>(6000 + i)),
                    "224.0.0.251", 5353);
  ASSERT_TRUE(eventually([&] { return devices(b).size() == 40; }, 5s)) << devices(b).size();

  ruvo_audio_endpoint e;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ruvo_resolve_audio_endpoint(ctx, "elsewhere", "Ch 1", &e), RUVO_ERR_NOT_FOUND);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 9s);  // it did ask the receivers until the deadline
  EXPECT_LT(took, 12s);
  ruvo_browse_stop(b);
}

// ctl on two links: the fixture's link to peer (10.77.0.0/24) and a second one to peer2
// (10.78.0.0/24), with one context per interface.
TEST_F(RuvoNetns, TwoInterfacesEachContextListsOnlyWhatCameInOnItsOwn) {
  NetNamespace peer2("peer2");
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string left2 = "rw2l" + tag, right2 = "rw2r" + tag;
  ASSERT_EQ(test_support::run_program({"ip", "link", "add", left2, "netns", ctl->name(), "type", "veth", "peer",
                                       "name", right2, "netns", peer2.name()}),
            0);
  ASSERT_TRUE(ctl->ip({"addr", "add", "10.78.0.1/24", "dev", left2}));
  ASSERT_TRUE(peer2.ip({"addr", "add", "10.78.0.2/24", "dev", right2}));
  ASSERT_TRUE(ctl->ip({"link", "set", left2, "up"}));
  ASSERT_TRUE(peer2.ip({"link", "set", right2, "up"}));
  ASSERT_TRUE(peer2.ip({"route", "add", "224.0.0.0/4", "dev", right2}));

  ruvo_context* ctx2 = nullptr;
  ASSERT_EQ(ruvo_context_create(&ctx2), RUVO_OK);
  ASSERT_EQ(ruvo_context_set_interface(ctx2, left2.c_str()), RUVO_OK);
  ruvo_browse* b1 = nullptr;
  ruvo_browse* b2 = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b1), RUVO_OK);
  ASSERT_EQ(ruvo_browse_start(ctx2, &b2), RUVO_OK);

  // Each peer announces devices to the group and, from the link, to the interface's own
  // address; every datagram from a socket of its own, so that the kernel's spreading over the
  // sockets of port 5353 meets every one of them.
  constexpr int per_kind = 16;
  auto announce_from = [&](const NetNamespace& ns, const char* from, const char* to_unicast, const std::string& prefix,
                           const char* subnet) {
    EnterNamespace there(ns);
    for (int i = 0; i < per_kind; ++i) {
      const std::string address = std::string(subnet) + std::to_string(10 + i);
      for (const char* to : {"224.0.0.251", to_unicast}) {
        Udp s;
        ASSERT_TRUE(s.bind_to(from, 0, false));
        const std::string name = prefix + (to == to_unicast ? "u" : "m") + std::to_string(i);
        s.send_to(announce(name, address.c_str()), to, 5353);
      }
    }
  };
  announce_from(*peer, peer_addr, ctl_addr, "a", "10.77.0.");
  announce_from(peer2, "10.78.0.2", "10.78.0.1", "b", "10.78.0.");

  std::set<std::string> want1, want2;
  for (int i = 0; i < per_kind; ++i)
    for (const char* kind : {"m", "u"}) {
      want1.insert(std::string("a") + kind + std::to_string(i));
      want2.insert(std::string("b") + kind + std::to_string(i));
    }
  auto names = [&](ruvo_browse* b) {
    std::set<std::string> out;
    for (const auto& [name, entry] : devices(b)) out.insert(name);
    return out;
  };
  eventually([&] { return names(b1).size() >= want1.size() && names(b2).size() >= want2.size(); }, 5s);
  std::this_thread::sleep_for(500ms);  // anything misplaced would show by now
  EXPECT_EQ(names(b1), want1);
  EXPECT_EQ(names(b2), want2);
  for (const auto& [name, entry] : devices(b1)) EXPECT_EQ(entry.ipv4 & 0xFFFFFF, ip("10.77.0.0")) << name;
  for (const auto& [name, entry] : devices(b2)) EXPECT_EQ(entry.ipv4 & 0xFFFFFF, ip("10.78.0.0")) << name;
  ruvo_browse_stop(b1);
  ruvo_browse_stop(b2);
  ruvo_context_destroy(ctx2);
}

TEST_F(RuvoNetns, DevicesOffTheInterfaceSubnetAreNeverAsked) {
  // 198.51.100.7 is reachable from ctl, through peer, but it is not on the link's subnet.
  ASSERT_TRUE(peer->ip({"addr", "add", "198.51.100.7/32", "dev", link->right_if}));
  ASSERT_TRUE(ctl->ip({"route", "add", "198.51.100.0/24", "via", peer_addr}));
  std::unique_ptr<Udp> far_port, near_port;
  {
    EnterNamespace in_peer(*peer);
    far_port = std::make_unique<Udp>();
    ASSERT_TRUE(far_port->bind_to("198.51.100.7", 4440, false));
    near_port = std::make_unique<Udp>();
    ASSERT_TRUE(near_port->bind_to(peer_addr, 4440, false));
  }
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  sender->send_to(announce("far", "198.51.100.7"), "224.0.0.251", 5353);
  sender->send_to(announce("near", peer_addr), "224.0.0.251", 5353);
  ASSERT_TRUE(eventually([&] { return devices(b).size() == 2; }, 5s));

  // Asked by name, by address, and as a receiver while an endpoint is resolved.
  for (const char* which : {"far", "198.51.100.7"}) {
    ruvo_device_handle* h = nullptr;
    ASSERT_EQ(ruvo_device_open(ctx, which, &h), RUVO_OK) << which;
    int32_t rate = 0;
    EXPECT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_ERR_NO_REPLY) << which;
    ruvo_device_close(h);
  }
  ruvo_audio_endpoint e;
  EXPECT_EQ(ruvo_resolve_audio_endpoint(ctx, "nobody", "Ch 1", &e), RUVO_ERR_NOT_FOUND);
  EXPECT_FALSE(far_port->receive(300ms)) << "a query went to a device off the subnet";
  // A device on the subnet is asked as before.
  EXPECT_TRUE(near_port->receive(2s));
  ruvo_browse_stop(b);
}

// The avahi-daemon of the peer namespace publishes these hosts.
constexpr const char* kAvahiHosts = "10.77.0.2 stagebox.local\n10.77.0.3 console.local\n10.77.0.6 wallbox.local\n";

std::string stagebox_xml(int port) {
  return "<service-group><name>Stagebox-1</name>"
         "<service><type>_netaudio-arc._udp</type><host-name>stagebox.local</host-name><port>" +
         std::to_string(port) +
         "</port><txt-record>mf=Acme</txt-record><txt-record>model=SB16</txt-record></service>"
         "<service><type>_netaudio-cmc._udp</type><host-name>stagebox.local</host-name><port>8800</port></service>"
         "<service><type>_netaudio-dbc._udp</type><host-name>stagebox.local</host-name><port>8900</port></service>"
         "</service-group>";
}

const char* console_xml =
    "<service-group><name>Console-A</name>"
    "<service><type>_netaudio-arc._udp</type><host-name>console.local</host-name><port>4441</port>"
    "<txt-record>mf=Mixco</txt-record><txt-record>md=C48</txt-record></service>"
    "<service><type>_netaudio-chan._udp</type><host-name>console.local</host-name><port>5004</port>"
    "<txt-record>channels=Mix L,Mix R</txt-record></service>"
    "</service-group>";

std::string session_xml(int id) {
  return "<service-group><name>Mic Session</name>"
         "<service><type>_rtsp._tcp</type><subtype>_ravenna_session._sub._rtsp._tcp</subtype>"
         "<host-name>console.local</host-name><port>554</port><txt-record>id=" +
         std::to_string(id) + "</txt-record><txt-record>codec=L24</txt-record></service></service-group>";
}

// Not a network-audio device: never listed.
const char* web_xml =
    "<service-group><name>Web</name><service><type>_http._tcp</type><host-name>console.local</host-name>"
    "<port>80</port></service></service-group>";

const char* wallbox_xml =
    "<service-group><name>Wallbox</name>"
    "<service><type>_netaudio-arc._udp</type><host-name>wallbox.local</host-name><port>4440</port></service>"
    "</service-group>";

class RuvoAvahi : public RuvoNetns {
 protected:
  void SetUp() override {
    RuvoNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    avahi = std::make_unique<AvahiPeer>(*peer, link->right_if, kAvahiHosts);
    avahi->service("stagebox.service", stagebox_xml(4440));
    avahi->service("console.service", console_xml);
    avahi->service("session.service", session_xml(1));
    avahi->service("web.service", web_xml);
    avahi->start();
  }
  void TearDown() override {
    if (avahi && HasFailure()) std::cerr << "avahi-daemon's log:\n" << avahi->log();
    avahi.reset();
    RuvoNetns::TearDown();
  }

  std::vector<ruvo_service_entry> sessions(ruvo_browse* b) {
    size_t count = 0;
    std::vector<ruvo_service_entry> e(8);
    EXPECT_EQ(ruvo_browse_list_services(b, ravenna, e.data(), e.size(), &count), RUVO_OK);
    e.resize(count);
    return e;
  }

  static std::vector<std::string> txt_pairs(const char* block) {
    std::vector<std::string> out;
    for (const char* p = block; *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
  }

  std::unique_ptr<AvahiPeer> avahi;
};

TEST_F(RuvoAvahi, ListsExactlyThePublishedDevicesAndFollowsChanges) {
  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  ASSERT_EQ(ruvo_browse_wait(b, 2, 15000), RUVO_OK);
  ASSERT_TRUE(avahi->alive());
  std::this_thread::sleep_for(1500ms);  // anything else would show by now

  auto listed = devices(b);
  ASSERT_EQ(listed.size(), 2u);
  const auto& sb = listed.at("Stagebox-1");
  EXPECT_STREQ(sb.host, "stagebox.local.");
  EXPECT_STREQ(sb.manufacturer, "Acme");
  EXPECT_STREQ(sb.model, "SB16");
  EXPECT_EQ(sb.ipv4, ip("10.77.0.2"));
  EXPECT_EQ(sb.arc_port, 4440);
  EXPECT_EQ(sb.cmc_port, 8800);
  const auto& con = listed.at("Console-A");
  EXPECT_STREQ(con.manufacturer, "Mixco");
  EXPECT_STREQ(con.model, "C48");
  EXPECT_EQ(con.ipv4, ip("10.77.0.3"));
  EXPECT_EQ(con.arc_port, 4441);
  EXPECT_EQ(con.cmc_port, 0);

  ASSERT_TRUE(eventually([&] { auto s = sessions(b); return s.size() == 1 && s[0].ipv4 != 0; }));
  auto s = sessions(b);
  EXPECT_STREQ(s[0].instance, "Mic Session._rtsp._tcp.local.");
  EXPECT_STREQ(s[0].host, "console.local.");
  EXPECT_EQ(s[0].port, 554);
  EXPECT_EQ(s[0].ipv4, ip("10.77.0.3"));
  EXPECT_EQ(txt_pairs(s[0].txt), (std::vector<std::string>{"id=1", "codec=L24"}));

  // The service files change: a new port, new TXT values, a new device.
  avahi->service("stagebox.service", stagebox_xml(4450));
  avahi->service("session.service", session_xml(2));
  avahi->service("wallbox.service", wallbox_xml);
  avahi->reload();
  EXPECT_TRUE(eventually([&] {
    auto d = devices(b);
    return d.size() == 3 && d.count("Wallbox") && d.at("Stagebox-1").arc_port == 4450;
  })) << devices(b).size();
  EXPECT_TRUE(eventually([&] {
    auto now = sessions(b);
    return now.size() == 1 && txt_pairs(now[0].txt) == std::vector<std::string>{"id=2", "codec=L24"};
  }));
  listed = devices(b);
  EXPECT_EQ(listed.at("Wallbox").ipv4, ip("10.77.0.6"));

  // Stopped and started again: everything found before is listed at once.
  ruvo_browse_stop(b);
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  EXPECT_EQ(devices(b).size(), 3u);
  ruvo_browse_stop(b);
}

TEST_F(RuvoAvahi, ServicesWithdrawnByAvahiLeaveTheLists) {
  ruvo_browse* b = nullptr;
  ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK);
  ASSERT_EQ(ruvo_browse_wait(b, 2, 15000), RUVO_OK);
  ASSERT_TRUE(eventually([&] { auto s = sessions(b); return s.size() == 1 && s[0].ipv4 != 0; }));

  // avahi says goodbye (TTL 0) for what it no longer publishes.
  avahi->remove_service("session.service");
  avahi->remove_service("console.service");
  avahi->reload();
  EXPECT_TRUE(eventually([&] { return sessions(b).empty(); }, 10s)) << sessions(b).size();
  EXPECT_TRUE(eventually([&] { return devices(b).count("Console-A") == 0; }, 10s));
  EXPECT_EQ(devices(b).count("Stagebox-1"), 1u);
  ruvo_audio_endpoint e;
  EXPECT_EQ(ruvo_resolve_audio_endpoint(ctx, "Console-A", "Mix R", &e), RUVO_ERR_NOT_FOUND);

  // Published again, listed again.
  avahi->service("session.service", session_xml(3));
  avahi->reload();
  EXPECT_TRUE(eventually([&] {
    auto s = sessions(b);
    return s.size() == 1 && s[0].ipv4 != 0 && txt_pairs(s[0].txt) == std::vector<std::string>{"id=3", "codec=L24"};
  }, 20s));
  ruvo_browse_stop(b);
}

TEST_F(RuvoAvahi, DevicesByNameAndEndpoints) {
  // The devices' query ports in peer: Stagebox-1 on 10.77.0.2:4440, Console-A on
  // 10.77.0.3:4441 (its SRV port).
  ASSERT_TRUE(peer->ip({"addr", "add", "10.77.0.3/32", "dev", link->right_if}));
  ASSERT_TRUE(peer->ip({"addr", "add", "10.77.0.4/32", "dev", link->right_if}));
  ASSERT_TRUE(peer->ip({"addr", "add", "10.77.0.5/32", "dev", link->right_if}));
  std::unique_ptr<FakeDevice> stagebox, console;
  {
    EnterNamespace in_peer(*peer);
    stagebox = std::make_unique<FakeDevice>(peer_addr, "10.77.0.4", 4440);
    console = std::make_unique<FakeDevice>("10.77.0.3", "10.77.0.5", 4441);
  }
  DeviceModel sb;
  sb.sample_rate = 96000;
  for (int i = 1; i <= 4; ++i) sb.tx.push_back("Mic " + std::to_string(i));
  stagebox->serve(sb);
  DeviceModel con;
  for (std::uint16_t i = 1; i <= 8; ++i) con.rx.push_back({i, "In " + std::to_string(i)});
  con.rx[4] = {5, "In 5", "Mic 3", "STAGEBOX-1", 1};
  reply::Flow flow;
  flow.bit_depth = 24;
  flow.port = 5004;
  std::memcpy(flow.ip, "\xEF\x45\x01\x01", 4);
  con.flows[5] = flow;
  console->serve(con);

  // Opening by name starts the browser and matches the name in any letter case. Each try
  // looks for 4 s; avahi may still be announcing on a busy machine.
  ruvo_device_handle* h = nullptr;
  int rc = RUVO_ERR_NOT_FOUND;
  for (int attempt = 0; attempt < 4 && rc == RUVO_ERR_NOT_FOUND; ++attempt) rc = ruvo_device_open(ctx, "stagebox-1", &h);
  ASSERT_EQ(rc, RUVO_OK);
  int32_t rate = 0;
  ASSERT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_OK);
  EXPECT_EQ(rate, 96000);
  std::vector<ruvo_channel_entry> ch(8);
  size_t count = 0;
  ASSERT_EQ(ruvo_device_list_channels(h, 0, ch.data(), ch.size(), &count), RUVO_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_STREQ(ch[3].name, "Mic 4");
  ruvo_device_close(h);

  ASSERT_EQ(ruvo_device_open(ctx, "CONSOLE-A", &h), RUVO_OK);
  std::vector<ruvo_subscription_entry> subs(4);
  ASSERT_EQ(ruvo_device_list_subscriptions(h, subs.data(), subs.size(), &count), RUVO_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(subs[0].rx_channel, 5);
  EXPECT_STREQ(subs[0].tx_channel, "Mic 3");
  EXPECT_STREQ(subs[0].status_text, "0x0001");
  ruvo_device_close(h);

  // A channel that a flow record names: its bundle.
  ruvo_audio_endpoint e;
  ASSERT_TRUE(eventually([&] { return ruvo_resolve_audio_endpoint(ctx, "Console-A", "Mix R", &e) == RUVO_OK; }));
  EXPECT_EQ(e.ipv4, ip("10.77.0.3"));
  EXPECT_EQ(e.port, 5004);
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(e.channel_count, 2);
  EXPECT_EQ(e.bits, 0u);
  // A channel no flow names but a receiver subscribes to: where that receiver's flow comes
  // from.
  ASSERT_EQ(ruvo_resolve_audio_endpoint(ctx, "Stagebox-1", "Mic 3", &e), RUVO_OK);
  EXPECT_EQ(e.ipv4, ip("239.69.1.1"));
  EXPECT_EQ(e.kind, 2u);
  EXPECT_EQ(e.bits, 24u);
  EXPECT_EQ(e.port, 5004);
  EXPECT_EQ(e.channel_count, 0);
  EXPECT_EQ(ruvo_resolve_audio_endpoint(ctx, "Stagebox-1", "Nope", &e), RUVO_ERR_NOT_FOUND);

  // A name nobody has: not found after about 4 s.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ruvo_device_open(ctx, "nobody", &h), RUVO_ERR_NOT_FOUND);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6s);
}

// The browse thread of a browser started by `start`: the one thread that appeared.
int started_thread(const std::function<void()>& start) {
  const auto before = threads();
  start();
  std::vector<int> added;
  for (int t : threads())
    if (!before.contains(t)) added.push_back(t);
  return added.size() == 1 ? added.front() : -1;
}

void report_cpu(const char* what, double seconds) {
  std::cout << "[ measure  ] browse thread CPU " << what << ": " << seconds << " s\n";
  ::testing::Test::RecordProperty(what, std::to_string(seconds));
}

TEST_F(RuvoNetns, FloodOfUnresolvedNamesNeitherLocksOutNorStorms) {
  std::unique_ptr<Udp> listener;
  {
    EnterNamespace in_peer(*peer);
    listener = std::make_unique<Udp>();
    ASSERT_TRUE(listener->bind_to("0.0.0.0", 5353, true));
    ASSERT_TRUE(listener->join("224.0.0.251", peer_addr));
  }
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  const int browse_thread = started_thread([&] { ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK); });
  ASSERT_GT(browse_thread, 0);

  // Ten thousand instance names that nobody will ever resolve, 50 to a datagram.
  for (int i = 0; i < 200; ++i) {
    Message m;
    for (int j = 0; j < 50; ++j)
      m.answer("_netaudio-arc._udp.local", 12, test_support::ptr("junk" + std::to_string(i * 50 + j) + "._netaudio-arc._udp.local"));
    sender->send_to(m.bytes(), "224.0.0.251", 5353);
    std::this_thread::sleep_for(2ms);
  }
  // What the browser sends meanwhile stays within its budget of names a second (16
  // resolve messages of four names, and the browse queries).
  int sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 10s) {
    auto d = listener->receive(100ms);
    if (d && d->second == ip(ctl_addr)) ++sent;
  }
  EXPECT_LE(sent, 200) << "datagrams sent in 10 s";
  std::cout << "[ measure  ] datagrams sent by the browser in the 10 s after the flood: " << sent << "\n";

  // A real device published afterwards is listed.
  AvahiPeer avahi(*peer, link->right_if, kAvahiHosts);
  avahi.service("stagebox.service", stagebox_xml(4440));
  avahi.service("console.service", console_xml);
  avahi.start();
  EXPECT_TRUE(eventually([&] {
    auto d = devices(b);
    return d.count("Stagebox-1") && d.count("Console-A");
  }, 20s)) << avahi.log();
  report_cpu("during the flood of names", cpu_seconds(browse_thread));
  ruvo_browse_stop(b);
}

TEST_F(RuvoNetns, ResolvedFakeSessionsAndAddressChurnLockNoDeviceOut) {
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  const int browse_thread = started_thread([&] { ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK); });
  ASSERT_GT(browse_thread, 0);

  // 4096 sessions that do resolve, all on one host, fill the instance set.
  constexpr int fakes = 4096;
  for (int i = 0; i < fakes; i += 16) {
    Message m;
    for (int j = i; j < i + 16; ++j) {
      const std::string inst = "Fake " + std::to_string(j) + "._rtsp._tcp.local";
      m.answer("_ravenna_session._sub._rtsp._tcp.local", 12, test_support::ptr(inst))
          .answer(inst, 33, test_support::srv(554, "h.local"))
          .answer(inst, 16, test_support::txt({"id=" + std::to_string(j)}));
    }
    m.additional("h.local", 1, test_support::a(10, 77, 0, 50));
    sender->send_to(m.bytes(), "224.0.0.251", 5353);
    std::this_thread::sleep_for(1ms);
  }
  size_t listed = 0;
  ASSERT_TRUE(eventually([&] {
    return ruvo_browse_list_services(b, ravenna, nullptr, 0, &listed) == RUVO_OK && listed == fakes;
  }, 10s)) << listed;
  const double before = cpu_seconds(browse_thread);
  const long drops_before = port_5353_drops();

  // The host then moves back and forth with 35-byte datagrams while a real device is
  // published: it is listed, within the time avahi takes to announce it.
  std::atomic<bool> churning{true};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    const Bytes one = Message().answer("h.local", 1, test_support::a(10, 77, 0, 51)).bytes();
    const Bytes other = Message().answer("h.local", 1, test_support::a(10, 77, 0, 52)).bytes();
    while (churning) {
      sender->send_to(churned++ % 2 ? one : other, "224.0.0.251", 5353);
      std::this_thread::sleep_for(2ms);
    }
  });
  AvahiPeer avahi(*peer, link->right_if, kAvahiHosts);
  avahi.service("stagebox.service", stagebox_xml(4440));
  avahi.start();
  const auto published = std::chrono::steady_clock::now();
  const bool found = eventually([&] { return devices(b).count("Stagebox-1") == 1; }, 20s);
  const auto took = std::chrono::steady_clock::now() - published;
  churning = false;
  churn.join();
  EXPECT_TRUE(found) << avahi.log();
  std::cout << "[ measure  ] real device listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; " << churned
            << " address datagrams, " << port_5353_drops() - drops_before << " dropped by the kernel\n";
  report_cpu("for the address churn", cpu_seconds(browse_thread) - before);
  // The instance set stayed within its bound, and the sessions took the host's last address.
  ASSERT_EQ(ruvo_browse_list_services(b, ravenna, nullptr, 0, &listed), RUVO_OK);
  EXPECT_LE(listed, static_cast<size_t>(fakes));
  std::vector<ruvo_service_entry> e(1);
  ASSERT_EQ(ruvo_browse_list_services(b, ravenna, e.data(), e.size(), &listed), RUVO_OK);
  ASSERT_EQ(listed, 1u);
  EXPECT_TRUE(e[0].ipv4 == ip("10.77.0.51") || e[0].ipv4 == ip("10.77.0.52"));
  ruvo_browse_stop(b);
}

// One datagram of `records` address records for `host` (its name written once, then
// compressed), the addresses 10.77.0.41, .42, ... and the last one `last`.
Bytes address_flood(const std::string& host, int records, std::uint8_t last) {
  Bytes m = {0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(records >> 8), static_cast<std::uint8_t>(records), 0, 0, 0, 0};
  for (int i = 0; i < records; ++i) {
    if (i == 0) {
      const Bytes n = test_support::labels(host);
      m.insert(m.end(), n.begin(), n.end());
    } else {
      m.insert(m.end(), {0xC0, 12});
    }
    const std::uint8_t octet = i + 1 == records ? last : static_cast<std::uint8_t>(41 + i % 50);
    m.insert(m.end(), {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 77, 0, octet});
  }
  return m;
}

TEST_F(RuvoAvahi, AddressFloodAgainstManyFlowsStaysCheap) {
  auto sender = peer_sender(*peer);
  ASSERT_TRUE(sender);
  ruvo_browse* b = nullptr;
  const int browse_thread = started_thread([&] { ASSERT_EQ(ruvo_browse_start(ctx, &b), RUVO_OK); });
  ASSERT_GT(browse_thread, 0);
  ASSERT_EQ(ruvo_browse_wait(b, 2, 15000), RUVO_OK);
  ASSERT_EQ(devices(b).size(), 2u);

  // One device with 4000 flows of 16 channels on its host; the first and the last name
  // theirs in a "channels" list.
  sender->send_to(announce("dev", "10.77.0.40"), "224.0.0.251", 5353);
  constexpr int flows = 4000;
  const Bytes sixteen = test_support::txt({"c1=A1", "c2=A2", "c3=A3", "c4=A4", "c5=A5", "c6=A6", "c7=A7", "c8=A8",
                                           "c9=A9", "c10=B0", "c11=B1", "c12=B2", "c13=B3", "c14=B4", "c15=B5",
                                           "c16=B6"});
  for (int i = 0; i < flows; i += 10) {
    Message m;
    for (int j = i; j < i + 10; ++j) {
      const std::string f = "dev.f" + std::to_string(j) + "._netaudio-chan._udp.local";
      m.answer("_netaudio-chan._udp.local", 12, test_support::ptr(f)).answer(f, 33, test_support::srv(5004, "dev.local"));
      if (j == 0) m.answer(f, 16, test_support::txt({"channels=First"}));
      if (j == flows - 1) m.answer(f, 16, test_support::txt({"channels=Last"}));
      m.answer(f, 16, sixteen);
    }
    sender->send_to(m.bytes(), "224.0.0.251", 5353);
    std::this_thread::sleep_for(2ms);
  }
  ruvo_audio_endpoint e;
  ASSERT_TRUE(eventually([&] { return ruvo_resolve_audio_endpoint(ctx, "dev", "Last", &e) == RUVO_OK; }, 10s));
  const double before = cpu_seconds(browse_thread);

  // 20 KB of address records for the device's host: 254 to a datagram.
  const auto flood_at = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    sender->send_to(address_flood("dev.local", 254, 99), "224.0.0.251", 5353);
    std::this_thread::sleep_for(1ms);
  }
  // The list stays answered at once, and a device published now is listed within seconds.
  avahi->service("wallbox.service", wallbox_xml);
  avahi->reload();
  std::chrono::steady_clock::duration slowest{};
  std::optional<std::chrono::steady_clock::duration> listed_after;
  while (!listed_after && std::chrono::steady_clock::now() - flood_at < 30s) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool listed = devices(b).count("Wallbox") == 1;
    const auto t1 = std::chrono::steady_clock::now();
    slowest = std::max(slowest, t1 - t0);
    if (listed) listed_after = t1 - flood_at;
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed_after);
  EXPECT_LT(*listed_after, 10s);
  EXPECT_LT(slowest, 1s);
  std::cout << "[ measure  ] slowest list call during the address flood: "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us; new device listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*listed_after).count() << " ms\n";
  report_cpu("for the address flood", cpu_seconds(browse_thread) - before);

  // Every flow took the last address of the flood.
  for (const char* channel : {"First", "Last"}) {
    ASSERT_EQ(ruvo_resolve_audio_endpoint(ctx, "dev", channel, &e), RUVO_OK) << channel;
    EXPECT_EQ(e.ipv4, ip("10.77.0.99")) << channel;
  }
  ruvo_browse_stop(b);
}

}  // namespace
