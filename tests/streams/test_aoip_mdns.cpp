// mDNS discovery of Dante devices and RAVENNA sessions. First the entries and the rounds of the
// poll loop against the real device library in a namespace, with announcements written by hand
// and sent over a veth from a peer namespace, a hand-moved clock and a recorder in place of the
// worker threads; then the whole discovery against real peers in namespaces the test makes: an
// avahi-daemon publishing static service files, fake devices answering the query protocol and
// the scripted RTSP server.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/event_names.hpp"
#include "netns_peers.hpp"
#include "rtsp_peer.hpp"
#include "stream_support.hpp"
#include "streams/dante/bridge.hpp"
#include "streams/dante/query.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/ip/mdns.hpp"
#include "support/avahi_peer.hpp"
#include "support/netns.hpp"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"

using aoip::ip::discovery::IpState;
using aoip::ip::discovery::LoopInputs;
using aoip::ip::discovery::MdnsPoll;
using aoip::ip::discovery::Role;
using aoip::model::Protocol;
using nlohmann::json;
using stream_test::ManualClock;
using stream_test::RecordingEvents;
using test_support::Bytes;
using test_support::DeviceModel;
using test_support::EnterNamespace;
using test_support::FakeDevice;
using test_support::Message;
using test_support::NetNamespace;
using test_support::VethLink;
using namespace std::chrono_literals;
namespace reply = test_support::ruvo_reply;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(MdnsEntries, AreBuiltFromTheAnnouncement) {
  const auto dante = aoip::ip::discovery::mdns_stream(Protocol::dante, "Mixer-1", "10.0.0.7", "eth0");
  EXPECT_EQ(dante.id, "dante:10.0.0.7");
  EXPECT_EQ(dante.name, "Mixer-1");
  EXPECT_EQ(dante.codec, "Dante \u00b7 mDNS");
  EXPECT_EQ(dante.source, "10.0.0.7");
  EXPECT_EQ(dante.nic, "eth0");
  EXPECT_EQ(dante.detail, (Rows{{"Service", "Mixer-1"}, {"Source", "10.0.0.7"}, {"Discovery", "mDNS / DNS-SD"}}));
  EXPECT_GT(dante.last_seen_ms, 1'600'000'000'000u);
  EXPECT_TRUE(dante.destination.empty() && dante.sdp.empty() && dante.port == 0 && dante.channels == 0);

  const auto ravenna = aoip::ip::discovery::mdns_stream(Protocol::ravenna, "Stage A", "10.0.0.5", "eth1");
  EXPECT_EQ(ravenna.id, "ravenna:Stage A");
  EXPECT_EQ(ravenna.codec, "RAVENNA \u00b7 mDNS");
  // Without a name the address names it, and its "Service" row shows a dash.
  const auto unnamed = aoip::ip::discovery::mdns_stream(Protocol::ravenna, "", "10.0.0.5", "eth1");
  EXPECT_EQ(unnamed.id, "ravenna:10.0.0.5");
  EXPECT_EQ(unnamed.name, "10.0.0.5");
  EXPECT_EQ(unnamed.detail.front(), (std::pair<std::string, std::string>{"Service", "\u2014"}));

  using aoip::ip::discovery::session_name;
  EXPECT_EQ(session_name("Stage A._rtsp._tcp.local."), "Stage A");
  EXPECT_EQ(session_name("Plain instance"), "Plain instance");
  EXPECT_EQ(session_name("._rtsp._tcp.local."), "");
}

// ── the rounds, against the real library ──

std::uint32_t ip_bytes(const std::string& dotted, std::uint8_t (&out)[4]) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  std::memcpy(out, &a.s_addr, 4);
  return a.s_addr;
}

Bytes device_announcement(const std::string& name, const std::string& address) {
  std::uint8_t b[4];
  ip_bytes(address, b);
  const std::string instance = name + "._netaudio-arc._udp.local", host = name + ".local";
  return Message()
      .answer("_netaudio-arc._udp.local", 12, test_support::ptr(instance))
      .additional(instance, 33, test_support::srv(4440, host))
      .additional(host, 1, test_support::a(b[0], b[1], b[2], b[3]))
      .bytes();
}

// A RAVENNA session: without an address it is announced by its PTR record alone.
Bytes session_announcement(const std::string& session, const std::string& address, std::uint16_t port) {
  const std::string instance = session + "._rtsp._tcp.local", host = "host-" + std::to_string(port) + ".local";
  Message m;
  m.answer("_ravenna_session._sub._rtsp._tcp.local", 12, test_support::ptr(instance));
  if (!address.empty()) {
    std::uint8_t b[4];
    ip_bytes(address, b);
    m.additional(instance, 33, test_support::srv(port, host));
    m.additional(host, 1, test_support::a(b[0], b[1], b[2], b[3]));
  }
  return m.bytes();
}

// The worker threads a round would start, kept instead of run.
struct SpawnLog {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::function<void()>> bodies;
  aoip::ip::discovery::Spawn spawn() {
    return [this](const std::string& name, std::function<void()> body) {
      std::lock_guard lock(mutex);
      names.push_back(name);
      bodies.push_back(std::move(body));
    };
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // Drops the kept bodies (and what they hold, such as a stream's describe claim).
  void drop() {
    std::lock_guard lock(mutex);
    bodies.clear();
  }
};

// The library runs in "rx" (10.<n>.0.1); announcements come from "peer" (10.<n>.0.2).
struct Rounds : ::testing::Test {
  static constexpr int kSubnet = 71;
  std::unique_ptr<NetNamespace> rx, peer;
  std::unique_ptr<VethLink> link;
  std::unique_ptr<EnterNamespace> inside;
  std::string rx_addr = "10.71.0.1", peer_addr = "10.71.0.2";
  ManualClock clock;
  std::shared_ptr<aoip::ip::discovery::Store> store = std::make_shared<aoip::ip::discovery::Store>(clock.clock());
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  RecordingEvents events;
  SpawnLog spawned;
  std::unique_ptr<aoip::dante::Bridge> bridge;
  std::unique_ptr<MdnsPoll> poll;

  void SetUp() override {
    if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
    rx = std::make_unique<NetNamespace>("rx");
    peer = std::make_unique<NetNamespace>("peer");
    link = std::make_unique<VethLink>(*rx, rx_addr, *peer, peer_addr);
    inside = std::make_unique<EnterNamespace>(*rx);
    bridge = std::make_unique<aoip::dante::Bridge>();
    net::Ipv4 iface{ntohl(::inet_addr(rx_addr.c_str()))};
    poll = std::make_unique<MdnsPoll>(iface, link->left_if, store, running, &events, *bridge, spawned.spawn());
    poll->round();  // the context and its browse start
  }
  void TearDown() override {
    spawned.drop();
    poll.reset();
    if (bridge) bridge->shutdown_all();
    bridge.reset();
    inside.reset();
  }
  void announce(const Bytes& message) {
    ASSERT_TRUE(stream_test::send_multicast(*peer, "224.0.0.251", 5353,
                                            std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
  }
  // How many workers named `name` were started once the clock moved on by `by` and a round ran.
  std::size_t started_after(std::chrono::milliseconds by, const std::string& name) {
    clock.advance(by);
    poll->round();
    return spawned.count(name);
  }
  // Rounds (the clock standing still) until the store holds `id`.
  bool round_until_listed(const std::string& id) {
    return test_support::wait_for([&] {
      poll->round();
      return store->find(id).has_value();
    }, 30s);
  }
};

TEST_F(Rounds, ADanteDeviceIsListedAndQueriedAgainAfterItsInterval) {
  // Known before under another name: the round renames it and touches nothing else.
  auto old = aoip::ip::discovery::mdns_stream(Protocol::dante, "Old name", "10.71.0.7", "elsewhere");
  old.channels = 4;
  store->upsert(old);
  events.clear();
  announce(device_announcement("Mixer-1", "10.71.0.7"));
  ASSERT_TRUE(test_support::wait_for([&] {
    poll->round();
    return store->find("dante:10.71.0.7")->name == "Mixer-1";
  }, 30s));
  auto entry = *store->find("dante:10.71.0.7");
  EXPECT_EQ(entry.channels, 4);
  EXPECT_EQ(entry.nic, "elsewhere");
  EXPECT_EQ(events.last(events::kStreams).at(0).at("name"), "Mixer-1");

  const std::string query = "dante-query:10.71.0.7";
  auto queries_after = [&](std::chrono::milliseconds by) { return started_after(by, query); };
  EXPECT_EQ(spawned.count(query), 1u);
  // Without a destination it is asked again after 5 whole seconds...
  EXPECT_EQ(queries_after(4999ms), 1u);
  EXPECT_EQ(queries_after(1ms), 2u);
  // ...once it has one, after 60.
  aoip::dante::DanteInfo info;
  info.tx_channels = 2;
  info.multicast = net::Ipv4{0xEF470101};
  info.port = 5004;
  ASSERT_TRUE(store->apply_dante("dante:10.71.0.7", info));
  EXPECT_EQ(queries_after(59s), 2u);
  EXPECT_EQ(queries_after(1s), 3u);
}

TEST_F(Rounds, ARavennaSessionIsDescribedUntilItHasADescription) {
  announce(session_announcement("Stage A", "10.71.0.5", 8554));
  announce(session_announcement("Unresolved", "", 8555));
  ASSERT_TRUE(test_support::wait_for(
      [&] { return bridge->list_services(poll->key(), aoip::dante::kServiceTypes[0]).size() == 2; }, 30s));
  ASSERT_TRUE(round_until_listed("ravenna:Stage A"));
  auto entry = *store->find("ravenna:Stage A");
  EXPECT_EQ(entry.name, "Stage A");
  EXPECT_EQ(entry.source, "10.71.0.5");
  EXPECT_EQ(entry.nic, link->left_if);
  EXPECT_EQ(entry.codec, "RAVENNA \u00b7 mDNS");
  // A session the library has no address for yet is not listed.
  EXPECT_FALSE(store->find("ravenna:Unresolved"));
  EXPECT_FALSE(store->find("ravenna:0.0.0.0"));

  const std::string describe = "rtsp-describe:Stage A";
  auto describes_after = [&](std::chrono::milliseconds by) { return started_after(by, describe); };
  EXPECT_EQ(spawned.count(describe), 1u);
  // While the first request still holds the session, a due retry starts nothing.
  EXPECT_EQ(describes_after(60s), 1u);
  spawned.drop();
  EXPECT_EQ(describes_after(59s), 1u);
  EXPECT_EQ(describes_after(1s), 2u);
  spawned.drop();
  // Described: never again.
  ASSERT_TRUE(store->apply_sdp("ravenna:Stage A", stream_test::ravenna_sdp("Stage A", "10.71.0.5", "239.71.1.1", 8)));
  EXPECT_EQ(describes_after(120s), 2u);
}

TEST_F(Rounds, ASessionThatSaysGoodbyeLeavesTheListAtOnce) {
  announce(session_announcement("Stage A", "10.71.0.5", 8554));
  announce(session_announcement("Stage B", "10.71.0.6", 8556));
  ASSERT_TRUE(round_until_listed("ravenna:Stage A"));
  ASSERT_TRUE(round_until_listed("ravenna:Stage B"));
  // The same session last heard on another interface is that interface's to withdraw.
  auto elsewhere = *store->find("ravenna:Stage B");
  elsewhere.nic = "elsewhere";
  store->upsert(elsewhere);
  events.clear();

  // As avahi withdraws a service: its PTR, SRV and TXT records with TTL 0.
  for (const std::string session : {"Stage A", "Stage B"}) {
    const std::string instance = session + "._rtsp._tcp.local";
    Message bye;
    bye.answer("_ravenna_session._sub._rtsp._tcp.local", 12, test_support::ptr(instance))
        .answer(instance, 33, test_support::srv(8554, "host-8554.local"))
        .answer(instance, 16, test_support::txt({"id=1"}));
    for (auto& r : bye.answers) r.ttl = 0;
    announce(bye.bytes());
  }
  // Gone within a few rounds, the clock standing still (far from the store's time to live).
  EXPECT_TRUE(test_support::wait_for([&] {
    poll->round();
    return !store->find("ravenna:Stage A");
  }, 10s));
  EXPECT_FALSE(events.last(events::kStreams).dump().contains("Stage A"));
  poll->round();
  EXPECT_TRUE(store->find("ravenna:Stage B"));
}

TEST_F(Rounds, DanteDevicesOffTheInterfaceSubnetAreListedButNeverQueried) {
  announce(device_announcement("Far", "198.51.100.7"));
  announce(device_announcement("Near", "10.71.0.8"));
  ASSERT_TRUE(round_until_listed("dante:198.51.100.7"));
  ASSERT_TRUE(round_until_listed("dante:10.71.0.8"));
  EXPECT_EQ(started_after(10s, "dante-query:10.71.0.8"), 2u);
  EXPECT_EQ(spawned.count("dante-query:198.51.100.7"), 0u);
}

TEST_F(Rounds, EntriesUnseenForFiveMinutesAgeOutInARound) {
  store->upsert(aoip::ip::discovery::mdns_stream(Protocol::ravenna, "Gone", "10.71.0.9", link->left_if));
  events.clear();
  clock.advance(300s);
  poll->round();
  EXPECT_FALSE(store->find("ravenna:Gone"));
  EXPECT_EQ(events.last(events::kStreams), json::array());
}

// Threads of this process whose name begins with `prefix` (as the system keeps it).
std::size_t threads_starting(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm.starts_with(prefix);
  }
  return n;
}

// A flood of RAVENNA sessions, each on a host that never answers (every DESCRIBE waits out
// its connect time-outs): the describe workers stay a small pool, however many sessions come.
TEST_F(Rounds, AFloodOfSessionsIsDescribedByABoundedPool) {
  constexpr int kSessions = 300;
  for (int first = 0; first < kSessions; first += 10) {
    Message m;
    for (int n = first; n < first + 10; ++n) {
      const std::string instance = "Flood " + std::to_string(n) + "._rtsp._tcp.local";
      m.answer("_ravenna_session._sub._rtsp._tcp.local", 12, test_support::ptr(instance));
      m.additional(instance, 33, test_support::srv(static_cast<std::uint16_t>(9000 + n), "ghost.local"));
    }
    m.additional("ghost.local", 1, test_support::a(10, 71, 0, 99));  // on the link, nobody there
    announce(m.bytes());
  }
  ASSERT_TRUE(test_support::wait_for(
      [&] { return bridge->list_services(poll->key(), aoip::dante::kServiceTypes[0]).size() >= kSessions; }, 30s));
  // Workers that really run, beside the fixture's recording poll.
  MdnsPoll flooded(net::Ipv4{ntohl(::inet_addr(rx_addr.c_str()))}, link->left_if, store, running, &events, *bridge);
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    flooded.round();
    for (int i = 0; i < 10; ++i) {
      most = std::max(most, threads_starting("rtsp-describe"));
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(store->size(), static_cast<std::size_t>(kSessions));
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, aoip::ip::discovery::kDescribeWorkers);
  EXPECT_LE(aoip::ip::discovery::describe_pool().queued(), aoip::ip::discovery::kDescribeQueue);
  running->store(false);  // what the workers still fetch is not written
}

// A session the store refuses (it is full) is not described, and its times are not kept.
TEST_F(Rounds, ASessionTheStoreRefusedIsNotDescribed) {
  for (std::size_t n = 0; store->size() < aoip::ip::discovery::Store::kCapacity; ++n)
    store->upsert(stream_test::stream("aes67:filler-" + std::to_string(n)));
  announce(session_announcement("Late", "10.71.0.5", 8554));
  ASSERT_TRUE(test_support::wait_for(
      [&] { return bridge->list_services(poll->key(), aoip::dante::kServiceTypes[0]).size() == 1; }, 30s));
  for (int i = 0; i < 3; ++i) poll->round();
  EXPECT_FALSE(store->find("ravenna:Late"));
  EXPECT_EQ(spawned.count("rtsp-describe:Late"), 0u);
  EXPECT_EQ(poll->bookkeeping(), 0u);
}

// ── the whole discovery against real peers ──

// "rx" runs the discovery on 10.<n>.0.1/24; "peer" (10.<n>.0.2) carries the devices, the RTSP
// server and avahi-daemon. Each peer address has a second one beside it for the fake devices'
// other socket.
struct RealPeers : ::testing::Test {
  std::string base;
  std::unique_ptr<NetNamespace> rx, peer;
  std::unique_ptr<VethLink> link;
  std::unique_ptr<test_support::AvahiPeer> avahi;

  void SetUp() override {
    if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
    if (!test_support::have_avahi()) GTEST_SKIP() << "no avahi-daemon";
  }
  void make(int subnet, const std::string& hosts) {
    base = "10." + std::to_string(subnet) + ".";
    rx = std::make_unique<NetNamespace>("rx");
    peer = std::make_unique<NetNamespace>("peer");
    link = std::make_unique<VethLink>(*rx, base + "0.1", *peer, base + "0.2");
    avahi = std::make_unique<test_support::AvahiPeer>(*peer, link->right_if, hosts);
  }
  // A further address of the peer on the link (and its other one off it).
  void add_address(const std::string& host) {
    ASSERT_TRUE(peer->ip({"addr", "add", base + "0." + host + "/24", "dev", link->right_if}));
    ASSERT_TRUE(peer->ip({"addr", "add", base + "1." + host + "/24", "dev", link->right_if}));
  }
  std::unique_ptr<FakeDevice> device(const std::string& host, DeviceModel model) {
    EnterNamespace there(*peer);
    auto d = std::make_unique<FakeDevice>(base + "0." + host, base + "1." + host);
    d->serve(std::move(model));
    return d;
  }
  void TearDown() override {
    if (avahi && HasFailure()) std::cerr << "avahi-daemon's log:\n" << avahi->log();
    avahi.reset();
  }
};

std::string dante_xml(const std::string& name, const std::string& host) {
  return "<service-group><name>" + name + "</name><service><type>_netaudio-arc._udp</type><host-name>" + host +
         "</host-name><port>4440</port></service></service-group>";
}

std::string session_xml(const std::string& name, const std::string& host, int port) {
  return "<service-group><name>" + name +
         "</name><service><type>_rtsp._tcp</type><subtype>_ravenna_session._sub._rtsp._tcp</subtype><host-name>" +
         host + "</host-name><port>" + std::to_string(port) + "</port></service></service-group>";
}

json find_stream(const json& list, const std::string& id) {
  for (const auto& s : list)
    if (s.at("id") == id) return s;
  return nullptr;
}

// The discovery's own bridge, so that the test can shut it down and wait for its queries.
std::vector<Role> roles_with(aoip::dante::Bridge& bridge) {
  return {{"ip-dante", [&bridge](LoopInputs in) {
             aoip::ip::discovery::libdante_poll_loop(in.address, in.nic, in.store, in.running, in.events, bridge);
           }}};
}

TEST_F(RealPeers, DevicesAndSessionsAppearWithTheirFormatsAndOutliveVanishedPeers) {
  make(72, "10.72.0.5 studio.local\n10.72.0.6 annex.local\n10.72.0.7 mixer.local\n10.72.0.8 rx1.local\n"
           "10.72.0.9 wallbox.local\n");
  for (const char* h : {"5", "6", "7", "8", "9"}) add_address(h);
  DeviceModel mixer;
  mixer.tx = {"Out 1", "Out 2"};
  mixer.rx = {{1, "In 1"}};
  auto mixer_device = device("7", mixer);
  DeviceModel rx1;
  rx1.tx = {"Rx out"};
  rx1.rx = {{1, "In 1", "Out 1", "Mixer-1", 9}};
  reply::Flow f;
  f.ip[0] = 239, f.ip[1] = 72, f.ip[2] = 1, f.ip[3] = 1;
  f.port = 5004;
  f.bit_depth = 24;
  rx1.flows[1] = f;
  auto rx1_device = device("8", rx1);

  auto rtsp = std::make_unique<stream_test::RtspPeer>(
      peer.get(), "10.72.0.5", 8554,
      json{{"Stage A", {{"mode", "good"}, {"sdp", stream_test::ravenna_sdp("Stage A", "10.72.0.5", "239.72.2.1", 8)}}},
           {"Stage B", {{"mode", "redirected"}, {"sdp", stream_test::ravenna_sdp("Stage B", "10.72.0.5", "239.72.2.2", 2)}}}});
  ASSERT_TRUE(rtsp->ready()) << rtsp->log();
  avahi->service("mixer.service", dante_xml("Mixer-1", "mixer.local"));
  avahi->service("rx1.service", dante_xml("Rx-1", "rx1.local"));
  avahi->service("a.service", session_xml("Stage A", "studio.local", 8554));
  avahi->service("b.service", session_xml("Stage B", "studio.local", 8554));
  avahi->start();

  RecordingEvents events;
  aoip::dante::Bridge bridge;
  {
    EnterNamespace inside(*rx);
    auto state = std::make_unique<IpState>(aoip::ip::discovery::Clock{}, IpState::InterfaceList{}, roles_with(bridge));
    ASSERT_TRUE(state->start(&events));
    const std::string mixer_id = "dante:10.72.0.7";
    ASSERT_TRUE(events.wait_for(events::kStreams, [&](const json& list) {
      const json m = find_stream(list, mixer_id), a = find_stream(list, "ravenna:Stage A"),
                 b = find_stream(list, "ravenna:Stage B");
      return !m.is_null() && m["destination"] == "239.72.1.1" && !a.is_null() && a["channels"] == 8 && !b.is_null() &&
             b["channels"] == 2;
    }, 45s)) << events.last(events::kStreams).dump(1);
    const json list = events.last(events::kStreams);
    const json m = find_stream(list, mixer_id);
    EXPECT_EQ(m["name"], "Mixer-1");
    EXPECT_EQ(m["protocol"], "dante");
    EXPECT_EQ(m["channels"], 2);
    EXPECT_EQ(m["txChannels"], json({"Out 1", "Out 2"}));
    EXPECT_EQ(m["rxChannels"], 1);
    EXPECT_EQ(m["sampleRate"], 48000);
    EXPECT_EQ(m["port"], 5004);
    EXPECT_EQ(m["codec"], "L24 (Dante)");
    EXPECT_EQ(m["nic"], link->left_if);
    EXPECT_EQ(m["detail"], json::parse(R"([["Service","Mixer-1"],["Destination","239.72.1.1"],)"
                                       R"(["Source","10.72.0.7"],["Discovery","mDNS + Dante/ARC"]])"));
    const json a = find_stream(list, "ravenna:Stage A");
    EXPECT_EQ(a["protocol"], "ravenna");
    EXPECT_EQ(a["codec"], "L24 (RAVENNA)");
    EXPECT_EQ(a["sampleRate"], 48000);
    EXPECT_EQ(a["destination"], "239.72.2.1");
    EXPECT_EQ(a["port"], 5004);
    EXPECT_EQ(a["source"], "10.72.0.5");
    EXPECT_TRUE(a["sdp"].get<std::string>().starts_with("v=0\r\n"));
    EXPECT_EQ(find_stream(list, "ravenna:Stage B")["destination"], "239.72.2.2");
    EXPECT_EQ(find_stream(list, "dante:10.72.0.8")["name"], "Rx-1");

    // The RTSP server and the mixer go; new peers still come in beside what is listed.
    rtsp.reset();
    mixer_device.reset();
    auto annex = std::make_unique<stream_test::RtspPeer>(
        peer.get(), "10.72.0.6", 8554,
        json{{"Stage C", {{"mode", "good"}, {"sdp", stream_test::ravenna_sdp("Stage C", "10.72.0.6", "239.72.2.3", 4)}}}});
    ASSERT_TRUE(annex->ready()) << annex->log();
    DeviceModel wallbox;
    wallbox.tx = {"W1", "W2", "W3", "W4", "W5", "W6"};
    auto wallbox_device = device("9", wallbox);
    avahi->service("c.service", session_xml("Stage C", "annex.local", 8554));
    avahi->service("wallbox.service", dante_xml("Wallbox", "wallbox.local"));
    avahi->reload();
    ASSERT_TRUE(events.wait_for(events::kStreams, [&](const json& list) {
      const json c = find_stream(list, "ravenna:Stage C"), w = find_stream(list, "dante:10.72.0.9");
      return !c.is_null() && c["channels"] == 4 && !w.is_null() && w["channels"] == 6;
    }, 45s)) << events.last(events::kStreams).dump(1);
    const json later = events.last(events::kStreams);
    EXPECT_EQ(find_stream(later, mixer_id)["destination"], "239.72.1.1");
    EXPECT_EQ(find_stream(later, "ravenna:Stage A")["channels"], 8);

    state->stop();
    bridge.shutdown_all();
  }
  ASSERT_TRUE(test_support::wait_for([&] {
    return bridge.queries_running() == 0 && aoip::ip::discovery::describes_in_flight().size() == 0;
  }, 30s));
}

TEST_F(RealPeers, ShutdownKeepsItsBoundWithSlowPeersConnected) {
  make(73, "10.73.0.5 studio.local\n10.73.0.9 ghost.local\n");
  add_address("5");
  add_address("9");  // announced, but nothing answers its queries
  auto rtsp = std::make_unique<stream_test::RtspPeer>(peer.get(), "10.73.0.5", 8554,
                                                      json{{"Mute", {{"mode", "slow"}, {"sdp", ""}}}});
  ASSERT_TRUE(rtsp->ready()) << rtsp->log();
  avahi->service("ghost.service", dante_xml("Ghost", "ghost.local"));
  avahi->service("mute.service", session_xml("Mute", "studio.local", 8554));
  avahi->start();

  RecordingEvents events;
  aoip::dante::Bridge bridge;
  {
    EnterNamespace inside(*rx);
    IpState state(aoip::ip::discovery::Clock{}, IpState::InterfaceList{}, roles_with(bridge));
    ASSERT_TRUE(state.start(&events));
    // Both workers hang on their peers.
    ASSERT_TRUE(test_support::wait_for([&] { return !rtsp->requests().empty() && bridge.queries_running() == 1; }, 45s))
        << events.last(events::kStreams).dump(1);
    const auto began = std::chrono::steady_clock::now();
    state.stop();
    bridge.shutdown_all();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 5s);  // 2 s for the query, at most a round's pause for the poll thread
    EXPECT_TRUE(find_stream(events.last(events::kStreams), "ravenna:Mute")["sdp"] == "");
  }
  ASSERT_TRUE(test_support::wait_for([&] {
    return bridge.queries_running() == 0 && aoip::ip::discovery::describes_in_flight().size() == 0;
  }, 30s));
}

}  // namespace
