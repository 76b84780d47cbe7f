// The device-library bridge and the Dante device query, with the real library inside a
// network namespace the test makes and fake devices of ours answering the query protocol on
// loopback addresses of that namespace: where a device's audio goes, one query per device at
// a time, the retry of a context that cannot start, and the bounded shut-down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "stream_support.hpp"
#include "streams/dante/bridge.hpp"
#include "streams/dante/query.hpp"
#include "support/netns.hpp"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"

using aoip::dante::Bridge;
using aoip::dante::DanteInfo;
using test_support::DeviceModel;
using test_support::FakeDevice;
using namespace std::chrono_literals;
namespace reply = test_support::ruvo_reply;

namespace {

// The namespace's interface address: the key of its context.
const std::string kKey = test_support::kNetnsAddressA;

void in_netns(const std::function<void()>& body) {
  if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
  if (auto failed = test_support::run_in_netns(body)) FAIL() << *failed;
}

reply::Flow flow(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port,
                 std::uint16_t bits) {
  reply::Flow f;
  f.ip[0] = a, f.ip[1] = b, f.ip[2] = c, f.ip[3] = d;
  f.port = port;
  f.bit_depth = bits;
  return f;
}

// A receiver whose first receive channel is subscribed to `device`'s "Out 1" and fed by `f`.
DeviceModel receiver_of(const std::string& device, reply::Flow f) {
  DeviceModel m;
  m.tx = {"Rx out"};
  m.rx = {{1, "In 1", "Out 1", device, 9}, {2, "In 2"}};
  m.flows[1] = f;
  return m;
}

DeviceModel mixer() {
  DeviceModel m;
  m.sample_rate = 96000;
  m.tx = {"Out 1", "Out 2"};
  m.rx = {{1, "In 1"}, {2, "In 2"}, {3, "In 3"}};
  return m;
}

std::optional<DanteInfo> query(Bridge& bridge, const FakeDevice& device, const std::vector<std::string>& known) {
  return aoip::dante::query(bridge, device.address(), "Mixer-1", known, kKey);
}

TEST(DanteQuery, FindsTheDevicesFormatAndPrefersAMulticastFlow) {
  in_netns([] {
    Bridge bridge;
    FakeDevice device = FakeDevice::on_loopback();
    device.serve(mixer());
    // One receiver takes a unicast flow, a later one a multicast flow; the name is matched
    // without regard to case.
    FakeDevice unicast = FakeDevice::on_loopback(), multicast = FakeDevice::on_loopback(),
               stranger = FakeDevice::on_loopback();
    unicast.serve(receiver_of("MIXER-1", flow(10, 0, 0, 7, 4321, 24)));
    multicast.serve(receiver_of("mixer-1", flow(239, 69, 1, 2, 5004, 32)));
    stranger.serve(receiver_of("Other", flow(239, 69, 9, 9, 5004, 16)));

    auto info = query(bridge, device, {"", device.address(), stranger.address(), unicast.address(), multicast.address()});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tx_names, (std::vector<std::string>{"Out 1", "Out 2"}));
    EXPECT_EQ(info->tx_channels, 2);
    EXPECT_EQ(info->rx_channels, 3);
    EXPECT_EQ(info->multicast, net::Ipv4{0xEF450102});
    EXPECT_EQ(info->unicast, net::Ipv4{0x0A000007});
    EXPECT_EQ(info->port, 5004);
    EXPECT_EQ(info->bits, 32);
    EXPECT_EQ(info->sample_rate, 48000u);  // the flow's rate is the last word

    // With only the unicast receiver: its flow, and no multicast address.
    info = query(bridge, device, {unicast.address()});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->multicast, std::nullopt);
    EXPECT_EQ(info->unicast, net::Ipv4{0x0A000007});
    EXPECT_EQ(info->port, 4321);
    EXPECT_EQ(info->bits, 24);
    EXPECT_EQ(bridge.queries_running(), 0u);
  });
}

TEST(DanteQuery, ADeviceWithoutTransmitChannelsAsksNobodyElse) {
  in_netns([] {
    Bridge bridge;
    FakeDevice device = FakeDevice::on_loopback(), other = FakeDevice::on_loopback();
    DeviceModel silent = mixer();
    silent.tx.clear();
    device.serve(silent);
    other.serve(receiver_of("Mixer-1", flow(239, 69, 1, 2, 5004, 24)));
    auto info = query(bridge, device, {other.address()});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tx_channels, 0);
    EXPECT_TRUE(info->tx_names.empty());
    EXPECT_EQ(info->sample_rate, 96000u);
    EXPECT_FALSE(info->multicast || info->unicast);
    EXPECT_TRUE(other.requests().empty());
  });
}

TEST(DanteQuery, OneDeviceIsQueriedOnceAtATime) {
  in_netns([] {
    Bridge bridge;
    FakeDevice device = FakeDevice::on_loopback();
    const DeviceModel model = mixer();
    // The device holds its first answer until the test has tried a second query.
    auto released = std::make_shared<std::atomic<bool>>(false);
    device.set_handler([model, released](const test_support::Bytes& request) {
      test_support::wait_for([&] { return released->load(); }, 20s);
      return FakeDevice::answer(model, request);
    });
    auto first = std::async(std::launch::async, [&] { return query(bridge, device, {}); });
    ASSERT_TRUE(test_support::wait_for([&] { return bridge.query_running(device.address()); }, 20s));
    EXPECT_EQ(query(bridge, device, {}), std::nullopt);  // at once: the first one holds the address
    EXPECT_EQ(bridge.queries_running(), 1u);
    *released = true;
    auto info = first.get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tx_channels, 2);
    EXPECT_FALSE(bridge.query_running(device.address()));
  });
}

// Holds UDP port 5353 of the calling thread's namespace without address reuse.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  PortHolder() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(DanteBridge, AContextThatCannotStartWarnsOnceAndIsTriedAgainAfter30s) {
  in_netns([] {
    test_support::ScopedCapture log;
    stream_test::ManualClock clock;
    Bridge bridge(clock.clock());
    PortHolder holder;
    const std::string warning = "dante: ruvo_browse_start failed for " + kKey +
                                " (Address already in use) \u2014 mDNS browse inactive, retrying in 30s";
    auto warnings = [&] {
      std::size_t n = 0;
      for (const auto& line : log.sink().lines()) n += line.text == warning;
      return n;
    };
    EXPECT_TRUE(bridge.list_dante_devices(kKey).empty());
    EXPECT_EQ(warnings(), 1u);
    bridge.warm_up(kKey, 10ms);
    EXPECT_TRUE(bridge.list_services(kKey, aoip::dante::kServiceTypes[0]).empty());
    EXPECT_EQ(bridge.begin_query(kKey, "127.0.0.9").has_value(), false);
    clock.advance(29s);
    bridge.warm_up(kKey, 10ms);
    EXPECT_EQ(warnings(), 1u);
    clock.advance(1s);
    bridge.warm_up(kKey, 10ms);
    EXPECT_EQ(warnings(), 2u);
    EXPECT_FALSE(bridge.has_context(kKey));

    holder.release();
    clock.advance(30s);
    bridge.warm_up(kKey, 10ms);
    EXPECT_EQ(warnings(), 2u);
    EXPECT_TRUE(bridge.has_context(kKey));
    bridge.shutdown_all();
  });
}

TEST(DanteBridge, ShutdownWaitsAtMostItsBoundAndLeavesARunningQueryItsContext) {
  in_netns([] {
    test_support::ScopedCapture log;
    {
      Bridge idle;
      idle.warm_up(kKey, 10ms);
      const auto began = std::chrono::steady_clock::now();
      idle.shutdown_all();
      EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
      EXPECT_FALSE(log.sink().contains("still in flight"));
    }

    Bridge bridge;
    // Nobody answers at this address: every request waits out the library's retries.
    auto stuck = std::async(std::launch::async, [&] {
      return aoip::dante::query(bridge, "127.0.0.9", "Ghost", {}, kKey);
    });
    ASSERT_TRUE(test_support::wait_for([&] { return bridge.queries_running() == 1; }, 20s));
    const auto began = std::chrono::steady_clock::now();
    bridge.shutdown_all();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(log.sink().contains("dante::shutdown_all: 1 call(s) still in flight after 2s, proceeding anyway"));
    EXPECT_FALSE(bridge.has_context(kKey));
    // Nothing is made after the shut-down; the stuck query ends on its own context.
    EXPECT_FALSE(bridge.begin_query(kKey, "127.0.0.10").has_value());
    auto info = stuck.get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tx_channels, std::nullopt);
    EXPECT_EQ(bridge.queries_running(), 0u);
  });
}

}  // namespace
