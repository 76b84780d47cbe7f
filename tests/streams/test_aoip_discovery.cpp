// The discovery driver and the stream commands, then SAP discovery against real announcers
// (ffmpeg's SAP muxer) in network namespaces the test makes, ageing on a hand-moved clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <set>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/thread_name.hpp"
#include "commands/event_names.hpp"
#include "netns_peers.hpp"
#include "stream_support.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/ip/list_pacer.hpp"
#include "streams/ip/sap.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using aoip::ip::discovery::IpState;
using aoip::ip::discovery::LoopInputs;
using aoip::ip::discovery::Role;
using aoip::model::Protocol;
using nlohmann::json;
using stream_test::ids_of;
using stream_test::ManualClock;
using stream_test::Announcer;
using stream_test::RecordingEvents;
using stream_test::stream;
using namespace std::chrono_literals;

namespace {

// Roles that note who started them and wait for the stop.
struct StartLog {
  std::mutex mutex;
  std::vector<std::string> started;
  // The closures keep a pointer to this log, so it has to outlive the threads that run them. The
  // tests therefore declare it before the IpState.
  std::vector<Role> roles(std::initializer_list<const char*> names) {
    std::vector<Role> out;
    for (const char* n : names)
      out.push_back({n, [this](LoopInputs in) {
                       {
                         // The inner scope gives the lock back before the wait loop. Held through
                         // the loop, it would keep the other roles from noting their start and
                         // block names() until the stop.
                         std::lock_guard lock(mutex);
                         started.push_back(thread_name::current() + "@" + net::to_string(in.address));
                       }
                       while (in.running->load()) std::this_thread::sleep_for(5ms);
                     }});
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    auto copy = started;
    return copy;
  }
};

// The list is shared with the callable from source(), so a test can fill it after the IpState was
// built, as the Commands tests do.
struct Nics {
  std::shared_ptr<std::vector<net::Interface>> list = std::make_shared<std::vector<net::Interface>>();
  IpState::InterfaceList source() const {
    return [list = list] { return *list; };
  }
};

TEST(IpState, StartsEveryRoleOnEveryInterfaceInOrderAndStopsThem) {
  StartLog log;
  Nics nics;
  *nics.list = {{"eth0", net::Ipv4{0x0A000001}}, {"eth1", net::Ipv4{0x0A000101}}};
  // Two roles on two interfaces make the four threads that the loop below waits for.
  IpState state({}, nics.source(), log.roles({"ip-sap", "ip-dante"}));
  EXPECT_FALSE(state.running());
  ASSERT_TRUE(state.start(nullptr));
  EXPECT_TRUE(state.running());
  // The role threads note themselves some time after start() has returned, so this polls for up to
  // 400 times 5 ms, or 2 s.
  for (int i = 0; i < 400 && log.names().size() < 4; ++i) std::this_thread::sleep_for(5ms);
  auto names = log.names();
  // The threads reach the log in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ip-dante:eth0@10.0.0.1", "ip-dante:eth1@10.0.1.1",
                                             "ip-sap:eth0@10.0.0.1", "ip-sap:eth1@10.0.1.1"}));
  state.stop();
  EXPECT_FALSE(state.running());
  state.stop();  // idle: nothing
}

TEST(IpState, AStartDropsTheRecordsOfInterfacesThatWentAway) {
  StartLog log;
  Nics nics;
  *nics.list = {{"eth0", net::Ipv4{0x0A000001}}};
  RecordingEvents events;
  IpState state({}, nics.source(), log.roles({"ip-sap"}));
  // One record for each case: an interface missing from the list, one that is in it, and no
  // interface at all. The last has nothing that could go away and must stay.
  state.store()->upsert(stream("aes67:gone", Protocol::aes67, "", "eth1"));
  state.store()->upsert(stream("aes67:here", Protocol::aes67, "", "eth0"));
  state.store()->upsert(stream("dante:nowhere", Protocol::dante));
  ASSERT_TRUE(state.start(&events));
  // Read without waiting, so the pruned list has to be pushed by the time start() returns.
  ASSERT_EQ(events.count(events::kStreams), 1u);
  EXPECT_EQ(ids_of(events.last(events::kStreams)), (std::vector<std::string>{"aes67:here", "dante:nowhere"}));
  // Nothing went the second time: nothing is pushed.
  ASSERT_TRUE(state.start(&events));
  EXPECT_EQ(events.count(events::kStreams), 1u);
}

// The app in the harness gets plain pointers to the state and the events. Members are destroyed in
// reverse order, so the harness goes first, then the state, and the log and interface list that
// the roles use go last.
struct Commands : ::testing::Test {
  StartLog log;
  Nics nics;
  RecordingEvents events;
  std::unique_ptr<IpState> state;
  test_support::CommandHarness h{app::command_table()};
  void SetUp() override {
    state = std::make_unique<IpState>(aoip::ip::discovery::Clock{}, nics.source(), log.roles({"ip-sap"}));
    h.app.ip_state = state.get();
    h.app.events = &events;
  }
};

TEST_F(Commands, DiscoveryStartsOnceAndListsByProtocol) {
  *nics.list = {{"eth0", net::Ipv4{0xC0A80114}}};
  // The first star opens the harness's outer result, the second the command's value; a refused
  // command carries its message in error() instead.
  EXPECT_EQ(**h.call("stream_nics"), json::parse(R"([{"name":"eth0","ip":"192.168.1.20"}])"));
  EXPECT_EQ(**h.call("stream_discovery_start"), json(nullptr));
  EXPECT_EQ(**h.call("stream_discovery_start"), json(nullptr));
  for (int i = 0; i < 400 && log.names().empty(); ++i) std::this_thread::sleep_for(5ms);
  // A second start that wrongly began another set of roles would need a moment to show up in the
  // log, hence the pause before the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.names().size(), 1u);

  auto named = [&](std::string id, std::string name, Protocol p) {
    auto s = stream(std::move(id), p);
    s.name = std::move(name);
    state->store()->upsert(s);
  };
  // Names and ids run in opposite directions within aes67: B belongs to id 2 and C to id 1. A list
  // sorted by id would come out the other way round and fail the check below.
  named("aes67:2", "B", Protocol::aes67);
  named("aes67:1", "C", Protocol::aes67);
  named("dante:1", "A", Protocol::dante);
  EXPECT_EQ(ids_of(**h.call("stream_list", {{"protocol", "aes67"}})), (std::vector<std::string>{"aes67:2", "aes67:1"}));
  EXPECT_EQ(**h.call("stream_list", {{"protocol", "ravenna"}}), json::array());
  // Protocol names are matched with regard to case, and the refusal lists the accepted ones.
  EXPECT_EQ(h.call("stream_list", {{"protocol", "AES67"}})->error(),
            json("invalid args `protocol` for command `stream_list`: unknown variant `AES67`, expected one of "
                 "`aes67`, `ravenna`, `livewire`, `dante`"));
  EXPECT_FALSE(h.call("stream_list", {{"protocol", 3}})->has_value());
  EXPECT_EQ(**h.call("stream_probe_local_network"), json(nullptr));
  EXPECT_TRUE((**h.call("stream_mdns_available")).is_boolean());
}

// Starting with no interface is still a success and leaves the state running, only without role
// threads.
TEST_F(Commands, NoUsableInterfaceStartsNothing) {
  EXPECT_EQ(**h.call("stream_nics"), json::array());
  EXPECT_EQ(**h.call("stream_discovery_start"), json(nullptr));
  EXPECT_TRUE(state->running());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.names().empty());
}

// ── real announcers ──

json find_stream(const json& list, const std::function<bool(const json&)>& which) {
  // The first match wins, and json null stands for none; has() and lacks() are built on that null.
  for (const auto& s : list)
    if (which(s)) return s;
  return nullptr;
}

std::function<bool(const json&)> named(std::string name) {
  return [name](const json& s) { return s.at("name") == name; };
}

std::function<bool(const json&)> has(std::function<bool(const json&)> which) {
  return [which](const json& list) { return !find_stream(list, which).is_null(); };
}
// Also true of an empty list. Used with wait_for it still needs a list to have been sent, since
// that never calls the predicate before the first event of the name.
std::function<bool(const json&)> lacks(std::function<bool(const json&)> which) {
  return [which](const json& list) { return find_stream(list, which).is_null(); };
}

// A skip in SetUp keeps the test body from running, so the tests below can take both namespaces
// and ffmpeg for granted.
struct RealPeers : ::testing::Test {
  void SetUp() override {
    if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
    if (test_support::run_program({"ffmpeg", "-hide_banner", "-version"}) != 0) GTEST_SKIP() << "no ffmpeg";
  }
};

TEST_F(RealPeers, AnnouncedStreamsAppearWithTheirFormatAndLeaveOnDeletion) {
  stream_test::Peers peers(63);
  RecordingEvents events;
  ManualClock clock;
  // Namespaces belong to threads, and a new thread inherits its creator's. Entering before the
  // state is built and started makes its interface list and its listening threads those of the
  // receiving side.
  test_support::EnterNamespace inside(*peers.rx);
  IpState state(clock.clock());
  ASSERT_EQ(state.interfaces().size(), 2u);
  ASSERT_TRUE(state.start(&events));

  Announcer l16(*peers.tx1, "239.63.1.1", "pcm_s16be", "Studio L16", true);
  Announcer l24(*peers.tx2, "239.63.2.1", "pcm_s24be", "Studio L24");
  // Both names have to be in one and the same list, because the checks below read the two records
  // from a single payload.
  ASSERT_TRUE(events.wait_for(events::kStreams, [](const json& list) {
    return has(named("Studio L16"))(list) && has(named("Studio L24"))(list);
  }, 20s));
  const json list = events.last(events::kStreams);
  const json a = find_stream(list, named("Studio L16")), b = find_stream(list, named("Studio L24"));
  EXPECT_EQ(a["protocol"], "aes67");
  EXPECT_EQ(a["codec"], "L16 (AES67)");
  EXPECT_EQ(a["channels"], 2);
  EXPECT_EQ(a["sampleRate"], 48000);
  EXPECT_EQ(a["destination"], "239.63.1.1");
  EXPECT_EQ(a["port"], 5004);
  EXPECT_EQ(a["source"], peers.peer1);
  EXPECT_EQ(a["nic"], peers.rx_if1);
  EXPECT_TRUE(a["id"].get<std::string>().starts_with("aes67:" + peers.peer1 + ":"));
  EXPECT_EQ(b["codec"], "L24 (AES67)");
  EXPECT_EQ(b["channels"], 2);
  EXPECT_EQ(b["destination"], "239.63.2.1");
  EXPECT_EQ(b["nic"], peers.rx_if2);
  EXPECT_EQ(events.last(events::kDuplicates), json::array());

  l16.end();
  // The manual clock has not moved yet, so ageing cannot be what removes this stream; only the
  // deletion can.
  ASSERT_TRUE(events.wait_for(events::kStreams, lacks(named("Studio L16")), 10s));
  EXPECT_TRUE(has(named("Studio L24"))(events.last(events::kStreams)));

  // A transmitter that vanishes without a deletion ages out once five minutes have passed on
  // the store's clock.
  l24.kill();
  // The clock stood at 1,000,000 ms for each receipt so far. This step takes it to 1,299,000, an
  // age of 299 s and one short of the limit; the 2 s added later make it 301 s. The real sleep in
  // between gives the SAP threads time to remove the record too early, if they would.
  clock.advance(299s);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(state.store()->size(), 1u);
  // Past the five minutes, and past the next 2 s ageing period of the SAP threads.
  clock.advance(2s);
  ASSERT_TRUE(events.wait_for(events::kStreams, lacks(named("Studio L24")), 5s));
  EXPECT_EQ(state.store()->size(), 0u);
  state.stop();
}

TEST_F(RealPeers, OneGroupTwiceOnAnInterfaceCollidesButNotAcrossInterfaces) {
  stream_test::Peers peers(64);
  RecordingEvents events;
  test_support::EnterNamespace inside(*peers.rx);
  IpState state;
  ASSERT_TRUE(state.start(&events));
  // Two transmitters on tx1 to one group: a collision on that interface. tx2 sends the same
  // group on the other interface: not a collision there.
  Announcer first(*peers.tx1, "239.64.0.1", "pcm_s16be", "First");
  Announcer second(*peers.tx1, "239.64.0.1", "pcm_s16be", "Second");
  Announcer elsewhere(*peers.tx2, "239.64.0.1", "pcm_s16be", "Elsewhere");
  ASSERT_TRUE(events.wait_for(events::kStreams, [](const json& list) {
    return has(named("First"))(list) && has(named("Second"))(list) && has(named("Elsewhere"))(list);
  }, 20s));
  const json list = events.last(events::kStreams);
  // The ids are compared as a set, since their order does not matter here. The stream on the other
  // interface is left out, so its id among the duplicates would fail the test.
  std::set<std::string> expected = {find_stream(list, named("First"))["id"], find_stream(list, named("Second"))["id"]};
  // The duplicates travel as an event of their own and may arrive after the list that shows all
  // three streams, so they are waited for separately.
  ASSERT_TRUE(events.wait_for(events::kDuplicates, [&](const json& ids) {
    return std::set<std::string>(ids.begin(), ids.end()) == expected;
  }, 5s)) << events.last(events::kDuplicates).dump() << "\n" << events.last(events::kStreams).dump();
  state.stop();
}

TEST_F(RealPeers, OneAnnouncementOnTwoInterfacesIsOneEntryOfTheLatestReceipt) {
  stream_test::Peers peers(65);
  RecordingEvents events;
  test_support::EnterNamespace inside(*peers.rx);
  IpState state;
  ASSERT_TRUE(state.start(&events));
  // Hash 0 and a connection line: the key is group and port, the same from either sender.
  std::string datagram = {0x20, 0, 0, 0, 10, 65, 1, 2};
  datagram += "application/sdp";
  datagram.push_back('\0');
  datagram += "v=0\r\ns=Both\r\nc=IN IP4 239.65.0.1/1\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
  auto entry_on = [&](const std::string& nic) {
    return [nic](const json& list) { return list.size() == 1 && list[0]["nic"] == nic; };
  };
  // Multicast sent before the listener has joined is lost without an error, so the datagram is
  // repeated every 100 ms, up to 40 times, until the store holds it.
  for (int i = 0; i < 40 && state.store()->size() == 0; ++i) {
    ASSERT_TRUE(stream_test::send_multicast(*peers.tx1, "239.255.255.255", 9875, datagram));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(events.wait_for(events::kStreams, entry_on(peers.rx_if1), 5s)) << events.last(events::kStreams).dump() << peers.rx_if1;
  ASSERT_TRUE(stream_test::send_multicast(*peers.tx2, "239.255.255.255", 9875, datagram));
  // The entry count stays at one whether or not the second datagram has arrived, so the interface
  // on the record is what shows it. This polls for about 1 s.
  for (int i = 0; i < 50 && state.store()->find("aes67:239.65.0.1:5004")->nic != peers.rx_if2; ++i)
    std::this_thread::sleep_for(20ms);
  auto s = state.store()->find("aes67:239.65.0.1:5004");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nic, peers.rx_if2);
  EXPECT_EQ(state.store()->size(), 1u);
  // A deletion from either sender removes it.
  datagram[0] = 0x24;
  // Only the first byte differs from the announcement, so the key is the same. It goes out through
  // tx1 although the entry now names the interface facing tx2, which shows that the deletion is
  // not tied to the latest receiver.
  ASSERT_TRUE(stream_test::send_multicast(*peers.tx1, "239.255.255.255", 9875, datagram));
  ASSERT_TRUE(events.wait_for(events::kStreams, [](const json& list) { return list.empty(); }, 5s));
  state.stop();
}

// Keeps only what the flood test looks at, so that a list per datagram costs the test little.
class ListCounter : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (name != events::kStreams) return;
    std::lock_guard lock(mutex_);
    ++lists_;
    last_size_ = payload.size();
    cv_.notify_all();
  }
  // Looks at the size of the newest list only and wants it exact. The size starts at zero, so
  // waiting for zero would succeed before any list was sent.
  bool wait_for_size(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return last_size_ == n; });
  }
  std::size_t lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  std::size_t last_size() {
    std::lock_guard lock(mutex_);
    return last_size_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t lists_ = 0, last_size_ = 0;
};

// A burst of new announcements: the SAP thread keeps up with it and sends the list a few
// times, not once per announcement; the last list holds every stream.
TEST(SapFlood, ABurstOfNewStreamsCostsAFewListsAndTheLastIsComplete) {
  if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
  stream_test::Peers peers(75);
  ListCounter events;
  auto store = std::make_shared<aoip::ip::discovery::Store>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread sap;
  {
    test_support::EnterNamespace inside(*peers.rx);
    // The thread starts inside the receiving namespace and stays there when this scope ends, while
    // the test thread moves on to the sender's. inet_addr gives network byte order and net::Ipv4
    // holds host order, hence ntohl. The sink is passed as a plain pointer and must live until the
    // join.
    sap = std::thread(aoip::ip::discovery::sap_loop, net::Ipv4{ntohl(::inet_addr(peers.rx1.c_str()))}, peers.rx_if1,
                      store, running, &events);
  }
  test_support::EnterNamespace there(*peers.tx1);
  // A socket stays in the namespace it was created in, so this is opened only after entering the
  // sender's.
  const stream_test::SapSender sender;
  ASSERT_GE(sender.fd(), 0);
  auto send = [&](int n) { return sender.send(stream_test::sap_announcement(n, 75, "Flood " + std::to_string(n))); };
  // The listener is up once the first stream is listed.
  ASSERT_TRUE(test_support::wait_for([&] { return send(0) && events.wait_for_size(1, 200ms); }, 20s));

  constexpr int kStreams = 1500;
  // Taken after the warm-up, so lists caused by stream 0 do not count against the burst.
  const auto lists_before = events.lists();
  const auto began = std::chrono::steady_clock::now();
  // Stream 0 is already listed, so 1 to 1499 complete the 1500. Each send is timed from the start
  // of the burst, not from the one before, so delays do not add up: the last is due at 1499 times
  // 500 µs, about 0.75 s.
  for (int n = 1; n < kStreams; ++n) {
    ASSERT_TRUE(send(n));
    // About 2 000 a second, a rate a flooding peer reaches easily.
    std::this_thread::sleep_until(began + std::chrono::microseconds(500) * n);
  }
  // Kept in a variable instead of asserted, so that the thread is stopped and joined before a
  // failure is reported.
  const bool complete = events.wait_for_size(kStreams, 20s);
  const auto took = std::chrono::steady_clock::now() - began;
  running->store(false);
  sap.join();
  EXPECT_TRUE(complete) << "last list of " << events.last_size() << ", store " << store->size();
  // Read after the join, when no further list can come. The division below drops the fraction: a
  // burst of two and a half periods gives 2, so up to 4 lists pass.
  const auto lists = events.lists() - lists_before;
  // One list per period at most, and one more for the end of the burst.
  EXPECT_LE(lists, static_cast<std::size_t>(took / aoip::ip::discovery::kListEvery) + 2)
      << lists << " lists in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(store->size(), static_cast<std::size_t>(kStreams));
}

}  // namespace
