// Which interfaces discovery works on, and the multicast listeners: tried inside network
// namespaces the tests make, with real datagrams between them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "netns_peers.hpp"
#include "streams/net.hpp"
#include "support/netns.hpp"

namespace {

using aoip::net::Ipv4;
using namespace std::chrono_literals;

Ipv4 ip(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return Ipv4{ntohl(a.s_addr)};
}

#define SKIP_WITHOUT_NAMESPACES()                                                              \
  if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Whether a datagram arrives on `fd` within its receive time-out.
std::optional<std::string> receive(int fd) {
  char buf[2048];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(UsableLan, LeavesOutUnaddressedLinkLocalAndVirtualAdapters) {
  struct Case {
    const char* name;
    const char* address;
    bool usable;
  } cases[] = {
      {"eth0", "192.168.1.20", true},      {"eth0", "0.0.0.0", false},
      {"eth0", "169.254.10.1", false},     {"en0", "169.253.255.255", true},
      {"vEthernet (WSL)", "172.20.0.1", false}, {"VETHERNET0", "10.0.0.1", false},
      {"avethernet", "10.0.0.1", true},    {"my-VMware-net", "10.0.0.1", false},
      {"VirtualBox Host", "10.0.0.1", false}, {"xvirtualboxy", "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(aoip::net::usable_lan(c.name, ip(c.address)), c.usable) << c.name << " " << c.address;
}

TEST(Interfaces, OnePerNameWithItsFirstUsableAddress) {
  SKIP_WITHOUT_NAMESPACES();
  std::vector<aoip::net::Interface> list;
  auto failed = test_support::run_in_netns([&] {
    ASSERT_TRUE(sh("ip addr flush dev v0 && ip addr flush dev v1"
                   " && ip addr add 169.254.3.3/16 dev v0 && ip addr add 10.5.0.1/24 dev v0"
                   " && ip addr add 10.5.0.2/24 dev v0"
                   " && ip link add VEthernet9 type veth peer name pe9 && ip addr add 10.6.0.1/24 dev VEthernet9"
                   " && ip link add avethernet type veth peer name pea && ip addr add 10.7.0.1/24 dev avethernet"
                   " && ip link add vmwareNet type veth peer name pev && ip addr add 10.8.0.1/24 dev vmwareNet"));
    list = aoip::net::interfaces_named();
  });
  ASSERT_FALSE(failed) << *failed;
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& i : list) got.emplace_back(i.name, net::to_string(i.address));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"v0", "10.5.0.1"}, {"avethernet", "10.7.0.1"}}));
}

TEST(Interfaces, LoopbackAndLinkLocalAloneGiveNone) {
  SKIP_WITHOUT_NAMESPACES();
  std::size_t count = 99;
  auto failed = test_support::run_in_netns([&] {
    ASSERT_TRUE(sh("ip addr flush dev v0 && ip addr flush dev v1 && ip addr add 169.254.1.1/16 dev v0"));
    count = aoip::net::interfaces_named().size();
    EXPECT_TRUE(aoip::net::ipv4_ifaces().empty());
  });
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(count, 0u);
}

// Two listeners on one port, each joined to its own group on its own interface: a datagram to
// one group reaches only the listener that joined it (IP_MULTICAST_ALL off).
TEST(Listener, HearsOnlyItsOwnInterfacesGroup) {
  SKIP_WITHOUT_NAMESPACES();
  stream_test::Peers peers(61);
  const std::uint16_t port = 47000;
  test_support::EnterNamespace inside(*peers.rx);
  auto a = aoip::net::open_listener_on(port, ip("239.61.0.1"), ip(peers.rx1), 300ms);
  auto b = aoip::net::open_listener_on(port, ip("239.61.0.2"), ip(peers.rx2), 300ms);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).message();
  ASSERT_TRUE(stream_test::send_multicast(*peers.tx2, "239.61.0.2", port, "to b"));
  EXPECT_EQ(receive(b->get()), "to b");
  EXPECT_EQ(receive(a->get()), std::nullopt);
  ASSERT_TRUE(stream_test::send_multicast(*peers.tx1, "239.61.0.1", port, "to a"));
  EXPECT_EQ(receive(a->get()), "to a");
  EXPECT_EQ(receive(b->get()), std::nullopt);
}

// One group joined by one listener per interface, as the SAP threads do: each listener gets
// exactly its own interface's datagrams, every one of them, from any number of senders.
TEST(Listener, PerInterfaceListenersOfOneGroupEachGetTheirOwnInterfacesDatagrams) {
  SKIP_WITHOUT_NAMESPACES();
  stream_test::Peers peers(66);
  const std::uint16_t port = 47003;
  test_support::EnterNamespace inside(*peers.rx);
  auto a = aoip::net::open_listener_on(port, ip("239.255.255.255"), ip(peers.rx1), 200ms);
  auto b = aoip::net::open_listener_on(port, ip("239.255.255.255"), ip(peers.rx2), 200ms);
  ASSERT_TRUE(a && b);
  // Each datagram from its own socket (a new source port): the flows a port-reuse group would
  // spread over its sockets.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(stream_test::send_multicast(*peers.tx1, "239.255.255.255", port, "1"));
    ASSERT_TRUE(stream_test::send_multicast(*peers.tx2, "239.255.255.255", port, "2"));
  }
  std::string heard_a, heard_b;
  while (auto d = receive(a->get())) heard_a += *d;
  while (auto d = receive(b->get())) heard_b += *d;
  EXPECT_EQ(heard_a, "11111111");
  EXPECT_EQ(heard_b, "22222222");
}

TEST(Listener, OnAnInterfaceFailsWhenTheJoinFails) {
  SKIP_WITHOUT_NAMESPACES();
  auto failed = test_support::run_in_netns([&] {
    auto l = aoip::net::open_listener_on(47001, ip("239.61.0.9"), ip("10.99.99.99"), 100ms);
    ASSERT_FALSE(l);
    // Its socket is gone: the port binds again without reuse.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(47001);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  });
  ASSERT_FALSE(failed) << *failed;
}

TEST(Listener, OnAllInterfacesJoinsEveryOneAndFallsBackToTheGroupAddress) {
  SKIP_WITHOUT_NAMESPACES();
  stream_test::Peers peers(62);
  test_support::EnterNamespace inside(*peers.rx);
  const std::uint16_t port = 47002;
  {
    auto l = aoip::net::open_listener(port, ip("239.62.0.1"), 300ms);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(stream_test::send_multicast(*peers.tx1, "239.62.0.1", port, "one"));
    EXPECT_EQ(receive(l->get()), "one");
    ASSERT_TRUE(stream_test::send_multicast(*peers.tx2, "239.62.0.1", port, "two"));
    EXPECT_EQ(receive(l->get()), "two");
  }
  // Another program holds the port on one address without reuse: the wildcard bind is
  // refused, the group's own address is bound instead and still hears the group.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, peers.rx1.c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto l = aoip::net::open_listener(port, ip("239.62.0.1"), 300ms);
  ASSERT_TRUE(l) << l.error().message();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(l->get(), reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), ip("239.62.0.1").value);
  ASSERT_TRUE(stream_test::send_multicast(*peers.tx2, "239.62.0.1", port, "three"));
  EXPECT_EQ(receive(l->get()), "three");
  ::close(holder);
}

TEST(MdnsPort, AvailableUnlessHeldWithoutReuse) {
  SKIP_WITHOUT_NAMESPACES();
  auto failed = test_support::run_in_netns([&] {
    EXPECT_TRUE(aoip::net::mdns_port_available());
    auto bind_5353 = [](bool reuse) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5353);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      return fd;
    };
    // The probe left nothing bound: a holder without reuse gets the port.
    int fd = bind_5353(false);
    EXPECT_FALSE(aoip::net::mdns_port_available());
    ::close(fd);
    fd = bind_5353(true);
    EXPECT_TRUE(aoip::net::mdns_port_available());
    ::close(fd);
  });
  ASSERT_FALSE(failed) << *failed;
}

}  // namespace
