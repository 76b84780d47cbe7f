// The stream record, the store (cap, change reporting, ageing on a hand-moved clock,
// orderings) and the duplicate grouping of the stream events.
#include <gtest/gtest.h>

#include "commands/events.hpp"
#include "stream_support.hpp"
#include "streams/ip/events.hpp"
#include "streams/ip/store.hpp"
#include "support/support.hpp"

using aoip::ip::discovery::Store;
using aoip::model::Protocol;
using aoip::model::StreamInfo;
using stream_test::ManualClock;
using stream_test::stream;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> ids(const std::vector<StreamInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(StreamInfo, TravelsWithTheContractsKeysInOrder) {
  StreamInfo s = stream("aes67:k", Protocol::dante, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000);
  s.detail = {{"Session", "A"}, {"Source", "10.0.0.1"}};
  s.redundant = true;
  auto j = aoip::model::to_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol", "name", "source", "destination", "port", "nic",
                                            "channels", "sampleRate", "codec", "lastSeenMs", "sdp", "detail",
                                            "redundant", "txChannels", "rxChannels", "rxChannelList"}));
  EXPECT_EQ(j["protocol"], "dante");
  EXPECT_EQ(j["detail"].dump(), R"([["Session","A"],["Source","10.0.0.1"]])");
  EXPECT_EQ(j["redundant"], true);
  EXPECT_EQ(j["rxChannelList"].dump(), "[]");
}

TEST(StreamInfo, ProtocolTextsAreExactAndCaseSensitive) {
  for (Protocol p : aoip::model::kProtocols)
    EXPECT_EQ(aoip::model::protocol_from_text(aoip::model::protocol_text(p)), p);
  for (const char* bad : {"AES67", "Dante", "", "aes67 ", "mdns"}) EXPECT_FALSE(aoip::model::protocol_from_text(bad)) << bad;
  EXPECT_EQ(aoip::model::protocol_error("AES67"),
            "unknown variant `AES67`, expected one of `aes67`, `ravenna`, `livewire`, `dante`");
}

TEST(StreamInfo, DescriptionsAreCappedOnACharacterBoundary) {
  std::string long_text(aoip::model::kMaxSdpBytes - 1, 'a');
  long_text += "\u00e9\u00e9";  // the first two-byte character straddles the cap
  auto capped = aoip::model::cap_sdp(long_text);
  EXPECT_EQ(capped.size(), aoip::model::kMaxSdpBytes - 1);
  EXPECT_EQ(aoip::model::cap_sdp("short"), "short");
}

TEST(Store, ReportsOnlyNewEntriesAndChangesOfChannelsDestinationOrName) {
  Store store;
  EXPECT_TRUE(store.upsert(stream("aes67:a", Protocol::aes67, "239.1.1.1")));
  struct Case {
    const char* what;
    std::function<void(StreamInfo&)> change;
    bool reported;
  } cases[] = {
      {"nothing", [](StreamInfo&) {}, false},
      {"codec", [](StreamInfo& s) { s.codec = "L24 (AES67)"; }, false},
      {"sdp", [](StreamInfo& s) { s.sdp = "v=0\r\n"; }, false},
      {"port and rate", [](StreamInfo& s) { s.port = 5004; s.sample_rate = 96000; }, false},
      {"channels", [](StreamInfo& s) { s.channels = 8; }, true},
      {"destination", [](StreamInfo& s) { s.destination = "239.1.1.2"; }, true},
      {"name", [](StreamInfo& s) { s.name = "Studio B"; }, true},
  };
  for (const auto& c : cases) {
    StreamInfo next = *store.find("aes67:a");
    c.change(next);
    EXPECT_EQ(store.upsert(next), c.reported) << c.what;
    // Stored whole whether reported or not.
    EXPECT_EQ(*store.find("aes67:a"), next) << c.what;
  }
}

TEST(Store, RefusesNewIdsAtTheCapButRefreshesKnownOnes) {
  test_support::ScopedCapture capture;
  Store store;
  for (std::size_t i = 0; i < Store::kCapacity; ++i) ASSERT_TRUE(store.upsert(stream("aes67:" + std::to_string(i))));
  EXPECT_FALSE(store.upsert(stream("aes67:new")));
  EXPECT_EQ(store.size(), Store::kCapacity);
  EXPECT_FALSE(store.find("aes67:new"));
  auto warnings = capture.sink().lines();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](auto& l) {
                            return l.text == "ip::Store: dropping new entry aes67:new \u2014 at cap of 4000 "
                                             "(flapping/flooding source?)";
                          }),
            1);
  auto known = stream("aes67:7");
  known.name = "renamed";
  EXPECT_TRUE(store.upsert(known));
  EXPECT_EQ(store.find("aes67:7")->name, "renamed");
}

TEST(Store, AgesOutWhatWentUnseenForFiveMinutes) {
  ManualClock clock;
  Store store(clock.clock());
  store.upsert(stream("aes67:old"));
  store.upsert(stream("dante:touched", Protocol::dante));
  clock.advance(1s);
  store.upsert(stream("aes67:young"));
  clock.advance(298s);
  EXPECT_EQ(store.touch_or_rename("dante:touched", "dante:touched"), std::pair(true, false));
  clock.advance(1s);  // old: exactly 300 s; young: 299 s; touched: 1 s
  EXPECT_TRUE(store.age_out());
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:young", "dante:touched"}));
  EXPECT_FALSE(store.age_out());
}

TEST(Store, TouchOrRenameChangesOnlyTheName) {
  Store store;
  EXPECT_EQ(store.touch_or_rename("dante:x", "X"), std::pair(false, false));
  EXPECT_EQ(store.size(), 0u);
  auto s = stream("dante:x", Protocol::dante);
  s.last_seen_ms = 42;
  store.upsert(s);
  EXPECT_EQ(store.touch_or_rename("dante:x", "Y"), std::pair(true, true));
  auto after = *store.find("dante:x");
  EXPECT_EQ(after.name, "Y");
  EXPECT_EQ(after.last_seen_ms, 42u);
}

TEST(Store, ListsByIdInByteOrderAndByProtocolByName) {
  Store store;
  for (const char* id : {"aes67:b", "aes67:B", "aes67:ab", "aes67:a", "dante:z"}) store.upsert(stream(id));
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:B", "aes67:a", "aes67:ab", "aes67:b", "dante:z"}));

  auto named = [&](std::string id, std::string name, Protocol p) {
    auto s = stream(std::move(id), p);
    s.name = std::move(name);
    store.upsert(s);
  };
  named("ravenna:1", "studio", Protocol::ravenna);
  named("ravenna:2", "Studio", Protocol::ravenna);
  named("ravenna:3", "Stu", Protocol::ravenna);
  std::vector<std::string> names;
  for (auto& s : store.by_protocol(Protocol::ravenna)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Stu", "Studio", "studio"}));
  EXPECT_TRUE(store.by_protocol(Protocol::livewire).empty());
}

TEST(Store, DanteAddressesKeepRepeats) {
  Store store;
  EXPECT_TRUE(store.dante_ips().empty());
  store.upsert(stream("dante:a", Protocol::dante, "", "", "10.0.0.5"));
  store.upsert(stream("dante:b", Protocol::dante, "", "", "10.0.0.5"));
  store.upsert(stream("dante:c", Protocol::dante));
  store.upsert(stream("aes67:d", Protocol::aes67, "", "", "10.0.0.6"));
  EXPECT_EQ(store.dante_ips(), (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));
}

TEST(Store, RemovesEntriesOfVanishedInterfacesOnly) {
  Store store;
  store.upsert(stream("aes67:gone", Protocol::aes67, "", "eth1"));
  store.upsert(stream("aes67:here", Protocol::aes67, "", "eth0"));
  store.upsert(stream("aes67:none"));
  EXPECT_TRUE(store.remove_vanished_nics({"eth0"}));
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:here", "aes67:none"}));
  EXPECT_FALSE(store.remove_vanished_nics({"eth0"}));
}

using aoip::ip::discovery::duplicate_ids;

std::set<std::string> dup_set(const std::vector<StreamInfo>& list) {
  auto v = duplicate_ids(list);
  return {v.begin(), v.end()};
}

TEST(StreamEvents, GroupCollisionsPerInterfaceAndSpareProtocolTwins) {
  const auto A = Protocol::aes67, R = Protocol::ravenna, D = Protocol::dante, L = Protocol::livewire;
  struct Case {
    const char* what;
    std::vector<StreamInfo> list;
    std::set<std::string> expected;
  } cases[] = {
      {"two senders on one group",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1"), stream("aes67:2", A, "239.1.1.1", "eth0", "10.0.0.2")},
       {"aes67:1", "aes67:2"}},
      {"one stream through SAP and RAVENNA",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("ravenna:1", R, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000)},
       {}},
      {"the twins and a third sender",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("ravenna:1", R, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("aes67:3", A, "239.1.1.1", "eth0", "10.0.0.3", 5004, 2, 48000)},
       {"aes67:1", "ravenna:1", "aes67:3"}},
      {"twins differing in rate",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("ravenna:1", R, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 96000)},
       {"aes67:1", "ravenna:1"}},
      {"Dante never a twin",
       {stream("dante:1", D, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000)},
       {"dante:1", "aes67:1"}},
      {"Dante second is never a twin either",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000),
        stream("dante:1", D, "239.1.1.1", "eth0", "10.0.0.1", 5004, 2, 48000)},
       {"aes67:1", "dante:1"}},
      {"one Livewire source twice",
       {stream("livewire:1", L, "239.192.0.1", "eth0", "10.0.0.9"), stream("livewire:2", L, "239.192.0.1", "eth0", "10.0.0.9", 1)},
       {}},
      {"two Livewire records without source",
       {stream("livewire:1", L, "239.192.0.1", "eth0"), stream("livewire:2", L, "239.192.0.1", "eth0")},
       {"livewire:1", "livewire:2"}},
      {"one group on two interfaces",
       {stream("aes67:1", A, "239.1.1.1", "eth0", "10.0.0.1"), stream("aes67:2", A, "239.1.1.1", "eth1", "10.0.0.2")},
       {}},
      {"unicast, empty and routing destinations",
       {stream("aes67:1", A, "10.0.0.50", "eth0", "10.0.0.1"), stream("aes67:2", A, "10.0.0.50", "eth0", "10.0.0.2"),
        stream("aes67:3", A, "", "eth0", "10.0.0.1"), stream("aes67:4", A, "", "eth0", "10.0.0.2"),
        stream("livewire-dst:1", L, "239.192.0.7", "eth0"), stream("livewire:7", L, "239.192.0.7", "eth0", "10.0.0.3")},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dup_set(c.list), c.expected) << c.what;
}

TEST(StreamEvents, TwinsJoinThroughAChain) {
  // a~b (SAP/RAVENNA twins), b~c (RAVENNA/Livewire twins): one root, no collision, although a
  // and c are never compared as twins of each other's protocol.
  std::vector<StreamInfo> group = {
      stream("aes67:a", Protocol::aes67, "239.1.1.1", "e", "10.0.0.1", 5004, 2, 48000),
      stream("ravenna:b", Protocol::ravenna, "239.1.1.1", "e", "10.0.0.1", 5004, 2, 48000),
      stream("livewire:c", Protocol::livewire, "239.1.1.1", "e", "10.0.0.1", 5004, 2, 48000)};
  std::vector<const StreamInfo*> ptrs;
  for (auto& s : group) ptrs.push_back(&s);
  auto sets = aoip::ip::discovery::merge_protocol_twins(ptrs);
  EXPECT_EQ(sets.find(0), sets.find(2));
  EXPECT_TRUE(duplicate_ids(group).empty());
}

TEST(StreamEvents, PushSendsTheListThenTheDuplicates) {
  stream_test::RecordingEvents events;
  aoip::ip::discovery::push_streams(
      &events, {stream("aes67:1", Protocol::aes67, "239.1.1.1", "eth0", "10.0.0.1"),
                stream("aes67:2", Protocol::aes67, "239.1.1.1", "eth0", "10.0.0.2")});
  auto sent = events.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, events::kStreams);
  EXPECT_EQ(stream_test::ids_of(sent[0].second), (std::vector<std::string>{"aes67:1", "aes67:2"}));
  EXPECT_EQ(sent[1].first, events::kDuplicates);
  EXPECT_EQ(sent[1].second.size(), 2u);
  events.clear();
  aoip::ip::discovery::push_streams(&events, {});
  EXPECT_EQ(events.last(events::kDuplicates).dump(), "[]");
  EXPECT_EQ(events.last(events::kStreams).dump(), "[]");
}

}  // namespace
