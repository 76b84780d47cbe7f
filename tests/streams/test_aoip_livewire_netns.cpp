// Livewire discovery against fake nodes (a Python script of ours) in network namespaces the
// test makes: advertisements heard and asked for, destinations read over the routing protocol,
// a node that vanishes, a node that trickles while discovery stops, and advertised addresses
// off the interface's subnet that must not be connected to. The store's clock is moved by
// hand, so the 12 s query, the 20 s routing cycle and the five-minute ageing take no time.
#include <gtest/gtest.h>

#include "commands/event_names.hpp"
#include "livewire_peers.hpp"
#include "netns_peers.hpp"
#include "stream_support.hpp"
#include "streams/ip/discovery.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using aoip::ip::discovery::IpState;
using nlohmann::json;
using stream_test::LivewireNode;
using stream_test::ManualClock;
using stream_test::RecordingEvents;
using namespace std::chrono_literals;

namespace {

json find_id(const json& list, const std::string& id) {
  for (const auto& s : list)
    if (s.at("id") == id) return s;
  return nullptr;
}

std::function<bool(const json&)> has_ids(std::vector<std::string> ids) {
  return [ids = std::move(ids)](const json& list) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return !find_id(list, id).is_null(); });
  };
}

json detail_row(const json& s, const std::string& label) {
  for (const auto& row : s.at("detail"))
    if (row.at(0) == label) return row.at(1);
  return nullptr;
}

struct Livewire : ::testing::Test {
  RecordingEvents events;
  ManualClock clock;

  void SetUp() override {
    if (auto refused = test_support::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
  }

  // Moves the store's clock on by a routing cycle at a time until `ok` holds for the latest
  // stream list: each step lets the routing threads start their next cycle.
  bool cycle_until(const std::function<bool(const json&)>& ok, int cycles = 20) {
    for (int i = 0; i < cycles; ++i) {
      if (events.wait_for(events::kStreams, ok, 1500ms)) return true;
      clock.advance(20s);
    }
    return events.wait_for(events::kStreams, ok, 1500ms);
  }
};

json mic_node(const std::string& inip, double every = 0) {
  return {{"inip", inip},
          {"name", "Studio 1  "},
          {"hwid", 26},
          {"advv", 2},
          {"every", every},
          {"sources",
           {{{"psid", 101}, {"fsid", "239.192.0.101"}, {"fast", 4}, {"name", "Mic 1"}},
            {{"psid", 102}, {"fsid", "239.192.0.102"}, {"name", "Phone"}}}}};
}

const std::vector<std::string> kReply = {"VER LWRP:1.4.4 DEVN:\"Studio 1\" SYSV:2.0 NSRC:2 NDST:3",
                                         "DST 1 ADDR:\"239.192.0.101\" NAME:\"Monitor L\" NCHN:2",
                                         "DST 2 ADDR:\"rtp://239.192.1.2:5004\" NAME:\"Air\"",
                                         "DST 3 ADDR:\"\" NAME:\"Unrouted\"", "END"};

TEST_F(Livewire, SourcesAndDestinationsAppearWithTheirChannelsAndFormats) {
  stream_test::Peers peers(71);
  // The node only answers queries: the sources can come from nothing but the thread's query.
  LivewireNode node(*peers.tx1);
  ASSERT_TRUE(node.ready());
  ASSERT_TRUE(node.advert(mic_node(peers.peer1, 0)));
  ASSERT_TRUE(node.reply(kReply));

  test_support::EnterNamespace inside(*peers.rx);
  IpState state(clock.clock());
  ASSERT_TRUE(state.start(&events));
  const std::string mic = "livewire:" + peers.peer1 + ":101", phone = "livewire:" + peers.peer1 + ":102";
  ASSERT_TRUE(events.wait_for(events::kStreams, has_ids({mic, phone}), 20s)) << events.last(events::kStreams).dump();
  EXPECT_GE(node.count().first, 1);
  json list = events.last(events::kStreams);
  const json m = find_id(list, mic), p = find_id(list, phone);
  EXPECT_EQ(m["protocol"], "livewire");
  EXPECT_EQ(m["name"], "Mic 1");
  EXPECT_EQ(m["channels"], 8);
  EXPECT_EQ(m["sampleRate"], 48000);
  EXPECT_EQ(m["codec"], "L24 (Livewire)");
  EXPECT_EQ(m["destination"], "239.192.0.101");
  EXPECT_EQ(m["port"], 5004);
  EXPECT_EQ(m["source"], peers.peer1);
  EXPECT_EQ(m["nic"], peers.rx_if1);
  EXPECT_EQ(detail_row(m, "Terminal"), "Studio 1");
  EXPECT_EQ(detail_row(m, "Terminal HWID"), "0x001A");
  EXPECT_EQ(p["name"], "Phone");
  EXPECT_EQ(p["channels"], 2);
  EXPECT_EQ(detail_row(p, "Channel"), "102");

  // The routing thread asks the device once a cycle has passed.
  const std::string monitor = "livewire-dst:" + peers.peer1 + ":1", air = "livewire-dst:" + peers.peer1 + ":2",
                    unrouted = "livewire-dst:" + peers.peer1 + ":3";
  ASSERT_TRUE(cycle_until(has_ids({monitor, air, unrouted}))) << events.last(events::kStreams).dump();
  list = events.last(events::kStreams);
  const json d1 = find_id(list, monitor), d2 = find_id(list, air), d3 = find_id(list, unrouted);
  EXPECT_EQ(d1["name"], "Monitor L");
  EXPECT_EQ(d1["destination"], "239.192.0.101");
  EXPECT_EQ(d1["port"], 5004);
  EXPECT_EQ(d1["sampleRate"], 48000);
  EXPECT_EQ(d1["codec"], "Livewire (Axia) \u00B7 Destination");
  EXPECT_EQ(d1["nic"], peers.rx_if1);
  EXPECT_EQ(detail_row(d1, "Terminal"), "Studio 1");
  EXPECT_EQ(detail_row(d1, "Channel"), "101");
  EXPECT_EQ(d2["destination"], "239.192.1.2");
  EXPECT_EQ(detail_row(d2, "Channel"), "258");
  EXPECT_EQ(d3["name"], "Unrouted");
  EXPECT_EQ(d3["destination"], "");
  EXPECT_EQ(d3["port"], 0);
  EXPECT_EQ(detail_row(d3, "Routed source"), "\u2014");
  // A destination playing a source's group is no collision with that source.
  EXPECT_EQ(events.last(events::kDuplicates), json::array());
  // Nothing but the advertised device was asked.
  EXPECT_GE(node.count().second, 1);
  state.stop();
}

TEST_F(Livewire, AVanishedNodeLeavesTheRestWorking) {
  stream_test::Peers peers(72);
  // A second address on the first link: two nodes on one interface, asked by one thread.
  const std::string gone_ip = "10.72.1.3";
  ASSERT_TRUE(peers.tx1->ip({"addr", "add", gone_ip + "/24", "dev", peers.tx_if1}));
  auto stays = std::make_unique<LivewireNode>(*peers.tx1, peers.peer1);
  auto gone = std::make_unique<LivewireNode>(*peers.tx1, gone_ip);
  ASSERT_TRUE(stays->ready() && gone->ready());
  ASSERT_TRUE(stays->advert(mic_node(peers.peer1, 1.0)));
  ASSERT_TRUE(stays->reply(kReply));
  // Named to come first, so that its device is asked first in every cycle.
  ASSERT_TRUE(gone->advert({{"inip", gone_ip},
                            {"name", "Gone"},
                            {"every", 1.0},
                            {"sources", {{{"psid", 1}, {"fsid", "239.192.0.1"}, {"name", "A gone source"}}}}}));
  ASSERT_TRUE(gone->reply({"VER LWRP:1.4", "DST 1 ADDR:\"239.192.0.9\" NAME:\"A gone output\"", "END"}));

  test_support::EnterNamespace inside(*peers.rx);
  IpState state(clock.clock());
  ASSERT_TRUE(state.start(&events));
  const std::string gone_src = "livewire:" + gone_ip + ":1", gone_dst = "livewire-dst:" + gone_ip + ":1";
  const std::string mic = "livewire:" + peers.peer1 + ":101", monitor = "livewire-dst:" + peers.peer1 + ":1";
  ASSERT_TRUE(cycle_until(has_ids({gone_src, gone_dst, mic, monitor}))) << events.last(events::kStreams).dump();

  // The node goes without a word, its address with it: its query now runs into the connection
  // time-out. The other node's new output and new source still arrive.
  gone.reset();
  ASSERT_TRUE(peers.tx1->ip({"addr", "del", gone_ip + "/24", "dev", peers.tx_if1}));
  auto reply = kReply;
  reply.insert(reply.end() - 1, "DST 4 ADDR:\"239.192.0.44\" NAME:\"New output\"");
  ASSERT_TRUE(stays->reply(reply));
  auto wanted = mic_node(peers.peer1, 1.0);
  wanted["sources"].push_back({{"psid", 103}, {"fsid", "239.192.0.103"}, {"name", "Mic 3"}});
  ASSERT_TRUE(stays->advert(wanted));
  const std::string added_dst = "livewire-dst:" + peers.peer1 + ":4", added_src = "livewire:" + peers.peer1 + ":103";
  ASSERT_TRUE(cycle_until(has_ids({added_dst, added_src}))) << events.last(events::kStreams).dump();
  // What the vanished node announced stays until it ages out ...
  EXPECT_TRUE(has_ids({gone_src, gone_dst})(events.last(events::kStreams)));

  // ... five minutes later, while the node that stayed is heard and asked again.
  clock.advance(301s);
  ASSERT_TRUE(cycle_until([&](const json& list) {
    return has_ids({mic, added_src, monitor, added_dst})(list) && find_id(list, gone_src).is_null() &&
           find_id(list, gone_dst).is_null();
  })) << events.last(events::kStreams).dump();
  state.stop();
}

TEST_F(Livewire, StoppingEndsWithinItsBoundWhileANodeTricklesItsReply) {
  stream_test::Peers peers(73);
  LivewireNode node(*peers.tx1);
  ASSERT_TRUE(node.ready());
  ASSERT_TRUE(node.advert(mic_node(peers.peer1, 1.0)));
  ASSERT_TRUE(node.trickle());

  test_support::EnterNamespace inside(*peers.rx);
  IpState state(clock.clock());
  ASSERT_TRUE(state.start(&events));
  ASSERT_TRUE(events.wait_for(events::kStreams, has_ids({"livewire:" + peers.peer1 + ":101"}), 20s));
  bool connected = false;
  // A fresh connection: each try starts the next cycle and waits for its query.
  for (int i = 0; i < 20 && !connected; ++i) {
    const int before = node.count().second;
    clock.advance(20s);
    connected = test_support::wait_for([&] { return node.count().second > before; }, 1500ms);
  }
  ASSERT_TRUE(connected);
  // The node now sends a byte every 200 ms and never ends its reply.
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  state.stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  // The routing thread looks at the flag every 100 ms, the advertisement thread every 0.5 s.
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(Livewire, RoutingQueriesGoOnlyToHostsOnTheSubnetOfTheirInterface) {
  stream_test::Peers peers(74);
  // Two advertisements name hosts off the first interface's subnet: the second link's peer,
  // which listens on port 93 and counts, and an address of no link at all. The genuine node
  // is named to come last, so that by the time its outputs arrive both were passed over.
  LivewireNode genuine(*peers.tx1, peers.peer1);
  LivewireNode other_link(*peers.tx1, "", false);
  LivewireNode nowhere(*peers.tx1, "", false);
  LivewireNode target(*peers.tx2);
  ASSERT_TRUE(genuine.ready() && other_link.ready() && nowhere.ready() && target.ready());
  ASSERT_TRUE(target.reply({"VER LWRP:1.4", "DST 1 ADDR:\"239.192.0.66\"", "END"}));
  auto one_source = [](const std::string& inip, const std::string& name) {
    return json{{"inip", inip}, {"every", 1.0}, {"sources", {{{"psid", 1}, {"fsid", "239.192.0.1"}, {"name", name}}}}};
  };
  ASSERT_TRUE(other_link.advert(one_source(peers.peer2, "A forged source")));
  ASSERT_TRUE(nowhere.advert(one_source("192.0.2.77", "B forged source")));
  ASSERT_TRUE(genuine.advert(one_source(peers.peer1, "Z genuine source")));
  ASSERT_TRUE(genuine.reply({"VER LWRP:1.4", "DST 1 ADDR:\"239.192.0.1\" NAME:\"Genuine output\"", "END"}));

  test_support::EnterNamespace inside(*peers.rx);
  IpState state(clock.clock());
  ASSERT_TRUE(state.start(&events));
  ASSERT_TRUE(events.wait_for(events::kStreams,
                              has_ids({"livewire:" + peers.peer2 + ":1", "livewire:192.0.2.77:1",
                                       "livewire:" + peers.peer1 + ":1"}),
                              20s))
      << events.last(events::kStreams).dump();
  ASSERT_TRUE(cycle_until(has_ids({"livewire-dst:" + peers.peer1 + ":1"}))) << events.last(events::kStreams).dump();
  // Listed as advertised, but never connected to.
  const json list = events.last(events::kStreams);
  EXPECT_EQ(find_id(list, "livewire:" + peers.peer2 + ":1")["nic"], peers.rx_if1);
  EXPECT_TRUE(find_id(list, "livewire-dst:" + peers.peer2 + ":1").is_null());
  EXPECT_TRUE(find_id(list, "livewire-dst:192.0.2.77:1").is_null());
  EXPECT_EQ(target.count().second, 0);
  state.stop();
}

}  // namespace
