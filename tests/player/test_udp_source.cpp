#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/support.hpp"
#include "player/udp_source.hpp"

using namespace std::chrono_literals;
using udp_source::Ipv4;
using udp_source::UdpSource;
using udp_source::UdpTarget;
using udp_source::UdpUrlError;

namespace {

Ipv4 ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return Ipv4{ntohl(a.s_addr)};
}

// A resolver that knows a few names and never asks the network.
std::vector<Ipv4> fake_resolve(const std::string& host, std::uint16_t) {
  if (host == "encoder.studio") return {ip("239.10.0.1")};
  if (host == "sender.studio") return {ip("10.1.2.3")};
  return {};  // "v6only.studio" and everything else: no IPv4 answer
}

TEST(UdpUrl, RecognisesTheScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"udp://", true},           {"UDP://239.1.1.1:5004", true}, {" udp://239.1.1.1", true},
      {"\t\nuDp://x", true},      {"\u00a0udp://1.2.3.4", true}, {"udpx://239.1.1.1", false},
      {"udp:/239.1.1.1", false},  {"udp", false},                 {"", false},
      {"rtp://239.1.1.1", false}, {"x udp://1.2.3.4", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(udp_source::is_udp_url(text), want) << text;
}

TEST(UdpUrl, GrammarTable) {
  struct Case {
    const char* text;
    const char* bind;
    std::uint16_t port;
    bool multicast;
    const char* group;
    const char* source;  // nullptr: no filter
  };
  const Case cases[] = {
      {"udp://239.1.1.1:5004", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1", "0.0.0.0", 1234, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1:", "0.0.0.0", 1234, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1:+5004", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://224.0.0.1:1", "0.0.0.0", 1, true, "224.0.0.1", nullptr},
      {"udp://239.255.255.255:65535", "0.0.0.0", 65535, true, "239.255.255.255", nullptr},
      {"udp://240.0.0.1:5004", "240.0.0.1", 5004, false, "240.0.0.1", nullptr},
      {"udp://223.255.255.255:5004", "223.255.255.255", 5004, false, "223.255.255.255", nullptr},
      {"udp://127.0.0.1:5004", "127.0.0.1", 5004, false, "127.0.0.1", nullptr},
      {"udp://:5004", "0.0.0.0", 5004, false, "0.0.0.0", nullptr},
      {"udp://@:5004", "0.0.0.0", 5004, false, "0.0.0.0", nullptr},
      {"udp://", "0.0.0.0", 1234, false, "0.0.0.0", nullptr},
      {"udp://10.0.0.5@:5004", "0.0.0.0", 5004, false, "0.0.0.0", "10.0.0.5"},
      {"udp://10.0.0.5:9999@239.1.1.1:5004", "0.0.0.0", 5004, true, "239.1.1.1", "10.0.0.5"},
      {"udp://:77@239.1.1.1:5004", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1:5004/stream?x=1#y", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1:5004?pkt_size=1316", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1#:0", "0.0.0.0", 1234, true, "239.1.1.1", nullptr},
      {"udp://239.1.1.1/[::1]", "0.0.0.0", 1234, true, "239.1.1.1", nullptr},
      {"  UDP://239.1.1.1:5004  ", "0.0.0.0", 5004, true, "239.1.1.1", nullptr},
      {"udp://encoder.studio:5004", "0.0.0.0", 5004, true, "239.10.0.1", nullptr},
      {"udp://sender.studio@encoder.studio", "0.0.0.0", 1234, true, "239.10.0.1", "10.1.2.3"},
      {"udp://sender.studio:1", "10.1.2.3", 1, false, "10.1.2.3", nullptr},
  };
  for (const auto& c : cases) {
    auto r = udp_source::parse_udp_url(c.text, fake_resolve);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->bind.address, ip(c.bind)) << c.text;
    EXPECT_EQ(r->bind.port, c.port) << c.text;
    EXPECT_EQ(r->multicast, c.multicast) << c.text;
    EXPECT_EQ(r->group, ip(c.group)) << c.text;
    EXPECT_EQ(r->source, c.source ? std::optional(ip(c.source)) : std::nullopt) << c.text;
  }
}

TEST(UdpUrl, RefusedAddresses) {
  const std::string ipv6 = "IPv6 addresses are not supported";
  const std::string port = "the port must be a number from 1 to 65535";
  const std::pair<const char*, std::string> cases[] = {
      {"udp://[ff02::1]:5004", ipv6},
      {"udp://ff02::1", ipv6},
      {"udp://1.2.3.4:5:6", ipv6},
      {"udp://[::1]@239.1.1.1:5004", ipv6},
      {"udp://a:b:c@239.1.1.1:5004", ipv6},
      {"udp://239.1.1.1:0", port},
      {"udp://239.1.1.1:65536", port},
      {"udp://239.1.1.1:-1", port},
      {"udp://239.1.1.1:50a4", port},
      {"udp://239.1.1.1:+", port},
      {"udp://239.1.1.1:++5004", port},
      {"udp://239.1.1.1: 5004", port},
      {"udp://239.1.1.1:0000005004", port},
      {"udp://1.2.3.4:x@239.1.1.1:5004", port},
      {"udp://v6only.studio:5004", "'v6only.studio' is not an IPv4 address or a name that resolves to one"},
      {"udp://239.1.1.1.5:5004", "'239.1.1.1.5' is not an IPv4 address or a name that resolves to one"},
      {"udp://nobody.studio@239.1.1.1", "'nobody.studio' is not an IPv4 address or a name that resolves to one"},
      // The group part is judged before the source part.
      {"udp://nobody.studio@239.1.1.1:0", port},
  };
  for (const auto& [text, message] : cases) {
    auto r = udp_source::parse_udp_url(text, fake_resolve);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(UdpUrl, SystemResolverAnswersLocalhost) {
  auto r = udp_source::parse_udp_url("udp://localhost:5004");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->group, ip("127.0.0.1"));
  EXPECT_FALSE(r->multicast);
}

// The grammar alone never asks for a name; only the lookup does, and a lookup that does not
// come back in time, or whose caller gives up, answers unresolved.
TEST(UdpUrl, NamesWaitForTheirLookupOnlyAsLongAsAllowed) {
  auto address = udp_url::check_udp_url(" udp://src.studio@group.studio:5004/x");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->group, "group.studio");
  EXPECT_EQ(address->source, std::optional<std::string>("src.studio"));
  EXPECT_TRUE(address->needs_lookup());
  EXPECT_FALSE(udp_url::check_udp_url("udp://10.0.0.1@239.1.1.1")->needs_lookup());

  // A name server that answers only when the test ends.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  udp_url::Resolver stuck = [gate](const std::string&, std::uint16_t) {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<Ipv4>{ip("239.1.1.1")};
  };
  std::atomic<bool> cancelled{false};
  auto timed_out = [&](const udp_url::Resolver& r) {
    const auto start = std::chrono::steady_clock::now();
    auto target = udp_url::resolve_udp_address(*udp_url::check_udp_url("udp://@group.studio:5004"), r);
    EXPECT_FALSE(target.has_value());
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed_out(udp_url::bounded_resolver(stuck, 200ms, &cancelled)), 1s);
  cancelled = true;
  EXPECT_LT(timed_out(udp_url::bounded_resolver(stuck, 10s, &cancelled)), 200ms);
  cancelled = false;
  // A lookup that answers in time is taken.
  auto quick = udp_url::bounded_resolver(fake_resolve, 2s, &cancelled);
  auto target = udp_url::resolve_udp_address(*udp_url::check_udp_url("udp://@encoder.studio:5004"), quick);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->group, ip("239.10.0.1"));
  EXPECT_TRUE(target->multicast);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(UdpQueue, ReadsAcrossDatagramBoundaries) {
  udp_source::Queue q;
  auto a = bytes(300, 0);
  auto b = bytes(1316, 44);
  q.append(a);
  q.append(b);
  EXPECT_EQ(q.queued, 1616u);
  std::vector<std::uint8_t> out(1000);
  ASSERT_EQ(q.take(out), 1000u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 700, out.begin() + 300));
  EXPECT_EQ(q.front_offset, 700u);
  EXPECT_EQ(q.queued, 616u);
  ASSERT_EQ(q.take(out), 616u);
  EXPECT_TRUE(std::equal(b.begin() + 700, b.end(), out.begin()));
  EXPECT_TRUE(q.datagrams.empty());
  EXPECT_EQ(q.queued, 0u);
  EXPECT_EQ(q.take(out), 0u);
}

TEST(UdpQueue, DropsTheOldestDatagramsAboveTheLimit) {
  udp_source::Queue q;
  const std::size_t limit = 1000;
  q.append(bytes(400, 0), limit);
  q.append(bytes(400, 1), limit);
  std::vector<std::uint8_t> out(100);
  ASSERT_EQ(q.take(out), 100u);  // the first datagram is partly read: 300 of it unread
  EXPECT_EQ(q.queued, 700u);
  // 1100 > 1000: the partly read first datagram goes and gives back only its unread 300.
  q.append(bytes(400, 2), limit);
  EXPECT_EQ(q.datagrams.size(), 2u);
  EXPECT_EQ(q.queued, 800u);
  EXPECT_EQ(q.front_offset, 0u);
  ASSERT_EQ(q.take(out), 100u);
  EXPECT_EQ(out[0], 1u);  // the second datagram, from its beginning
}

TEST(UdpQueue, FourMebibytesPlusOneDatagramDropsTheOldest) {
  udp_source::Queue q;
  const std::size_t size = 65536;
  const std::size_t fit = udp_source::kQueueLimit / (size + udp_source::kDatagramOverhead);
  for (std::size_t i = 0; i < fit; ++i) q.append(bytes(size, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(q.queued, fit * size);
  EXPECT_EQ(q.datagrams.size(), fit);
  q.append(bytes(size, 200));
  EXPECT_EQ(q.datagrams.size(), fit);
  EXPECT_EQ(q.queued, fit * size);
  EXPECT_EQ(q.datagrams.front()[0], 1u);
}

// Each datagram's own overhead counts: a flood of 1-byte datagrams holds about the limit in
// memory, not dozens of times as much.
TEST(UdpQueue, FloodOfTinyDatagramsStaysWithinTheLimit) {
  const std::uint8_t one[1] = {7};
  const auto before = ::mallinfo2().uordblks;
  {
    udp_source::Queue q;
    for (std::size_t i = 0; i < udp_source::kQueueLimit; ++i) q.append(one);
    const auto grown = ::mallinfo2().uordblks - before;
    EXPECT_LE(q.held, udp_source::kQueueLimit);
    EXPECT_LE(q.datagrams.size(), udp_source::kQueueLimit / (1 + udp_source::kDatagramOverhead));
    EXPECT_LT(grown, 2 * udp_source::kQueueLimit) << "heap in use grew by " << grown << " bytes";
    // Reading gives back what it held.
    std::vector<std::uint8_t> out(1 << 20);
    while (q.take(out) > 0) {
    }
    EXPECT_EQ(q.held, 0u);
    EXPECT_EQ(q.queued, 0u);
  }
}

// ── real sockets on loopback ──


// Sends datagrams from a socket bound to `from` (port chosen by the system).
struct Sender {
  explicit Sender(const char* from = "127.0.0.1") : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Sender() { ::close(fd); }
  void send(const char* to, std::uint16_t port, const std::vector<std::uint8_t>& data) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &sa.sin_addr);
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(data.size()));
  }
  int fd;
};

UdpTarget unicast(const char* address, std::uint16_t port) {
  auto t = udp_source::parse_udp_url("udp://" + std::string(address) + ":" + std::to_string(port));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Reads until `want` bytes arrived or a read answers <= 0.
std::vector<std::uint8_t> read_bytes(UdpSource& s, std::size_t want) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(4096);
  while (got.size() < want) {
    auto n = s.read(buf.data(), std::min(buf.size(), want - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  return got;
}

using test_support::thread_names;

// How many threads of this process carry `name`, once it settled (threads name themselves).
long threads_named(const std::string& name, long want) {
  long n = 0;
  for (int i = 0; i < 100; ++i) {
    auto names = thread_names();
    n = std::count(names.begin(), names.end(), name);
    if (n == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return n;
}


TEST(UdpSourceLoopback, ReceivesDatagramsInOrderOnItsNamedThread) {
  auto port = test_support::free_udp_port();
  UdpSource source(unicast("127.0.0.1", port), 5s);
  ASSERT_TRUE(source.open().has_value());
  ASSERT_TRUE(source.open().has_value());  // already open: nothing new
  EXPECT_EQ(threads_named("udp-rx:" + std::to_string(port), 1), 1);

  Sender sender;
  auto a = bytes(1316, 0);
  auto b = bytes(700, 9);
  sender.send("127.0.0.1", port, a);
  sender.send("127.0.0.1", port, {});  // empty datagrams are ignored
  sender.send("127.0.0.1", port, b);
  auto got = read_bytes(source, a.size() + b.size());
  ASSERT_EQ(got.size(), a.size() + b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + a.size()));

  source.close();
  EXPECT_FALSE(source.is_open());
  std::uint8_t one = 0;
  EXPECT_EQ(source.read(&one, 1), 0);  // not open
  EXPECT_EQ(threads_named("udp-rx:" + std::to_string(port), 0), 0);

  // A later open starts afresh on the same port.
  ASSERT_TRUE(source.open().has_value());
  sender.send("127.0.0.1", port, b);
  EXPECT_EQ(read_bytes(source, b.size()), b);
}

TEST(UdpSourceLoopback, WaitingReadWakesOnADatagram) {
  auto port = test_support::free_udp_port();
  UdpSource source(unicast("127.0.0.1", port), 5s);
  ASSERT_TRUE(source.open().has_value());
  std::thread later([port] {
    std::this_thread::sleep_for(150ms);
    Sender().send("127.0.0.1", port, bytes(10, 1));
  });
  std::vector<std::uint8_t> buf(100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.read(buf.data(), buf.size()), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  later.join();
}

TEST(UdpSourceLoopback, SourceFilterKeepsOnlyThatSender) {
  auto port = test_support::free_udp_port();
  auto target = udp_source::parse_udp_url("udp://127.0.0.2@:" + std::to_string(port));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->bind.address, Ipv4{0});
  UdpSource source(*target, 400ms);
  ASSERT_TRUE(source.open().has_value());
  Sender other("127.0.0.1");
  Sender wanted("127.0.0.2");
  other.send("127.0.0.1", port, bytes(50, 100));
  wanted.send("127.0.0.1", port, bytes(20, 7));
  std::vector<std::uint8_t> buf(200);
  ASSERT_EQ(source.read(buf.data(), buf.size()), 20);
  EXPECT_EQ(buf[0], 7);
  // Datagrams from other senders do not restart the silence timer either.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    other.send("127.0.0.1", port, bytes(50, 100));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(source.read(buf.data(), buf.size()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(UdpSourceLoopback, SilenceEndsTheStream) {
  auto port = test_support::free_udp_port();
  // The silence is counted from the open on.
  auto start = std::chrono::steady_clock::now();
  UdpSource source(unicast("127.0.0.1", port), 300ms);
  ASSERT_TRUE(source.open().has_value());
  Sender sender;
  std::vector<std::uint8_t> buf(100);
  // Empty datagrams do not count as a sign of life.
  for (int i = 0; i < 3; ++i) sender.send("127.0.0.1", port, {});
  EXPECT_EQ(source.read(buf.data(), buf.size()), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1s);
  // A datagram restarts the clock; once read, silence ends the stream again.
  sender.send("127.0.0.1", port, bytes(5, 0));
  std::this_thread::sleep_for(50ms);  // past the time-out a read does not wait for it
  EXPECT_EQ(source.read(buf.data(), buf.size()), 5);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.read(buf.data(), buf.size()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(UdpSourceLoopback, ShutdownAnswersMinusOneAtOnce) {
  auto port = test_support::free_udp_port();
  UdpSource source(unicast("127.0.0.1", port), 5s);
  ASSERT_TRUE(source.open().has_value());
  std::vector<std::uint8_t> buf(100);
  std::int64_t waiting_result = 1;
  std::thread reader([&] { waiting_result = source.read(buf.data(), buf.size()); });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  source.shutdown();
  reader.join();
  EXPECT_EQ(waiting_result, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Bytes that arrive now (or were queued) are not handed out any more.
  Sender().send("127.0.0.1", port, bytes(10, 0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source.read(buf.data(), buf.size()), -1);
  source.close();
  EXPECT_EQ(source.read(buf.data(), buf.size()), -1);
}

TEST(UdpSourceLoopback, OpenReportsTheSystemError) {
  auto port = test_support::free_udp_port();
  UdpSource first(unicast("127.0.0.1", port), 5s);
  ASSERT_TRUE(first.open().has_value());
  UdpSource second(unicast("127.0.0.1", port), 5s);
  auto r = second.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value(), EADDRINUSE);
  EXPECT_EQ(r.error().message(), "Address already in use");
  UdpSource not_local(unicast("192.0.2.77", port), 5s);
  auto r2 = not_local.open();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().value(), EADDRNOTAVAIL);
}

TEST(UdpSourceMulticast, ReceivesAGroupInsideANamespace) {
  auto failure = test_support::run_in_netns([] {
    auto target = udp_source::parse_udp_url("udp://239.7.7.7:5004");
    ASSERT_TRUE(target.has_value());
    ASSERT_TRUE(target->multicast);
    UdpSource source(*target, 2s);
    ASSERT_TRUE(source.open().has_value());

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr iface{};
    ::inet_pton(AF_INET, test_support::kNetnsAddressA, &iface);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5004);
    ::inet_pton(AF_INET, "239.7.7.7", &to.sin_addr);
    auto payload = bytes(188 * 7, 3);
    // Another group on the same port must not reach this source.
    sockaddr_in other = to;
    ::inet_pton(AF_INET, "239.7.7.8", &other.sin_addr);
    auto noise = bytes(100, 250);
    ::sendto(fd, noise.data(), noise.size(), 0, reinterpret_cast<sockaddr*>(&other), sizeof other);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    EXPECT_EQ(read_bytes(source, payload.size()), payload);
  });
  ASSERT_FALSE(failure.has_value()) << *failure;
}

}  // namespace
