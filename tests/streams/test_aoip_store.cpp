// The stream record, the store (cap, change reporting, ageing on a hand-moved clock,
// orderings) and the duplicate grouping of the stream events.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/event_names.hpp"
#include "stream_support.hpp"
#include "streams/dante/query.hpp"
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

// Exercises the stream record, the store that keeps records by id, and the events built from lists
// of them. Writers go through upsert, touch_or_rename, apply_sdp and apply_dante, whose results
// say whether something changed; the tests then read back with find, all or by_protocol. Ageing
// runs on a clock the test moves, so nothing waits for minutes. The event tests start from lists:
// duplicate_ids finds group collisions, push_streams sends the list and its duplicates, and
// LatestStreamEvents thins out bursts with the help of a main loop the test turns itself.
std::vector<std::string> ids(const std::vector<StreamInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// Key order counts here, since the JSON is walked in the order it was built. The detail rows
// travel as an array of pairs, not as an object, which keeps their order and permits repeated
// labels.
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
  // One byte below the cap, so the next character's two bytes fall on both sides of it; cutting at
  // the cap would leave half a character, and the whole one is dropped.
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
    // Starts from the stored entry, so changes pile up from case to case: the one on destination
    // already carries the 8 channels. Only what this step changes differs from the store.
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
  // Distinct ids up to the capacity; each must be reported as new, or the cap has come too early.
  for (std::size_t i = 0; i < Store::kCapacity; ++i) ASSERT_TRUE(store.upsert(stream("aes67:" + std::to_string(i))));
  EXPECT_FALSE(store.upsert(stream("aes67:new")));
  // A flood of refusals warns once per period, not once each.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(store.upsert(stream("aes67:flood-" + std::to_string(i))));
  EXPECT_EQ(store.size(), Store::kCapacity);
  EXPECT_FALSE(store.find("aes67:new"));
  auto warnings = capture.sink().lines();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](auto& l) {
                            return l.text == "ip::Store: dropping new entry aes67:new \u2014 at cap of 4000 "
                                             "(flapping/flooding source?)";
                          }),
            1);
  // Counts over all refused ids: the 100 flood entries came after the first refusal and must add
  // no line.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](auto& l) { return l.text.find("dropping new entry") != std::string::npos; }),
            1);
  auto known = stream("aes67:7");
  known.name = "renamed";
  // A full store still takes changes to ids it holds; true here comes from the new name.
  EXPECT_TRUE(store.upsert(known));
  EXPECT_EQ(store.find("aes67:7")->name, "renamed");
}

// Times on the moved clock: old and touched enter at 0 s, young at 1 s, and touched is seen again
// at 299 s. At 300 s only old has reached the limit, which is inclusive.
TEST(Store, AgesOutWhatWentUnseenForFiveMinutes) {
  ManualClock clock;
  Store store(clock.clock());
  store.upsert(stream("aes67:old"));
  store.upsert(stream("dante:touched", Protocol::dante));
  clock.advance(1s);
  store.upsert(stream("aes67:young"));
  clock.advance(298s);
  // The pair says found and renamed. The same name again renames nothing but still restarts the
  // age.
  EXPECT_EQ(store.touch_or_rename("dante:touched", "dante:touched"), std::pair(true, false));
  clock.advance(1s);  // old: exactly 300 s; young: 299 s; touched: 1 s
  EXPECT_TRUE(store.age_out());
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:young", "dante:touched"}));
  EXPECT_FALSE(store.age_out());
}

// An unknown id is not created. last_seen_ms stays at 42 through the rename, so that field does
// not show when the store last restarted an entry's age.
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
  // Byte order puts B (0x42) before a (0x61), and a text before its own extensions, so a comes
  // before ab.
  for (const char* id : {"aes67:b", "aes67:B", "aes67:ab", "aes67:a", "dante:z"}) store.upsert(stream(id));
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:B", "aes67:a", "aes67:ab", "aes67:b", "dante:z"}));

  auto named = [&](std::string id, std::string name, Protocol p) {
    auto s = stream(std::move(id), p);
    s.name = std::move(name);
    store.upsert(s);
  };
  // Stored in the reverse of the expected order, with ids rising the other way, so sorting by id
  // or by arrival would show up.
  named("ravenna:1", "studio", Protocol::ravenna);
  named("ravenna:2", "Studio", Protocol::ravenna);
  named("ravenna:3", "Stu", Protocol::ravenna);
  std::vector<std::string> names;
  for (auto& s : store.by_protocol(Protocol::ravenna)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Stu", "Studio", "studio"}));
  EXPECT_TRUE(store.by_protocol(Protocol::livewire).empty());
}

// Two entries on one device address give it twice; the entry without a source and the AES67 one
// give nothing. Callers that want each address once must remove the repeats.
TEST(Store, DanteAddressesKeepRepeats) {
  Store store;
  EXPECT_TRUE(store.dante_ips().empty());
  store.upsert(stream("dante:a", Protocol::dante, "", "", "10.0.0.5"));
  store.upsert(stream("dante:b", Protocol::dante, "", "", "10.0.0.5"));
  store.upsert(stream("dante:c", Protocol::dante));
  store.upsert(stream("aes67:d", Protocol::aes67, "", "", "10.0.0.6"));
  EXPECT_EQ(store.dante_ips(), (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));
}

// An entry with no interface name stays, as it cannot be tied to a vanished one. The second call
// finds nothing left to remove and reports no change.
TEST(Store, RemovesEntriesOfVanishedInterfacesOnly) {
  Store store;
  store.upsert(stream("aes67:gone", Protocol::aes67, "", "eth1"));
  store.upsert(stream("aes67:here", Protocol::aes67, "", "eth0"));
  store.upsert(stream("aes67:none"));
  EXPECT_TRUE(store.remove_vanished_nics({"eth0"}));
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"aes67:here", "aes67:none"}));
  EXPECT_FALSE(store.remove_vanished_nics({"eth0"}));
}

// ── what the RAVENNA describe and Dante query workers write ──

using Rows = std::vector<std::pair<std::string, std::string>>;

// An entry as it stands before any description has arrived: no destination, and a codec text that
// only names how it was found.
StreamInfo ravenna_entry() {
  auto s = stream("ravenna:Stage A", Protocol::ravenna, "", "eth0", "10.0.0.5");
  s.name = "Stage A";
  s.codec = "RAVENNA \u00b7 mDNS";
  return s;
}

// The session name from the description goes into the rows only; name keeps the service name, and
// the interface stays too.
TEST(Store, ApplySdpWritesWhatTheDescriptionSaysAndKeepsTheRest) {
  ManualClock clock;
  Store store(clock.clock());
  EXPECT_FALSE(store.apply_sdp("ravenna:nobody", "v=0\r\n"));
  EXPECT_EQ(store.size(), 0u);
  store.upsert(ravenna_entry());

  const std::string sdp = "v=0\r\ns=Main mix\r\nc=IN IP4 239.69.1.2/32\r\nm=audio 5006 RTP/AVP 98\r\n"
                          "a=rtpmap:98 L24/48000/8\r\na=group:DUP 1 2\r\n";
  // One second short of the age limit; the description applied next restarts the age, so the 300 s
  // count from here.
  clock.advance(299s);
  EXPECT_TRUE(store.apply_sdp("ravenna:Stage A", sdp));
  auto s = *store.find("ravenna:Stage A");
  EXPECT_EQ(s.sdp, sdp);
  EXPECT_EQ(s.codec, "L24 (RAVENNA)");
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.channels, 8);
  EXPECT_EQ(s.port, 5006);
  EXPECT_EQ(s.destination, "239.69.1.2");
  EXPECT_TRUE(s.redundant);
  EXPECT_EQ(s.detail, (Rows{{"Service", "Stage A"}, {"Session", "Main mix"}, {"Multicast", "239.69.1.2"},
                            {"Source", "10.0.0.5"}, {"Discovery", "mDNS + RTSP/SDP"}}));
  EXPECT_EQ(s.name, "Stage A");
  EXPECT_EQ(s.nic, "eth0");

  // The same description again changes nothing and refreshes nothing: 300 s after the first
  // one the entry goes.
  clock.advance(200s);
  // This is at 499 s. Had the call refreshed the entry, it would be 100 s old at 599 s and
  // survive; counted from 299 s it is 300 s old and goes.
  EXPECT_FALSE(store.apply_sdp("ravenna:Stage A", sdp));
  clock.advance(100s);
  EXPECT_TRUE(store.age_out());
  EXPECT_EQ(store.size(), 0u);
}

TEST(Store, ApplySdpWithoutMediaLinesOnlyReplacesTheDescriptionAndRows) {
  Store store;
  auto known = ravenna_entry();
  known.destination = "239.1.1.1";
  known.channels = 2;
  known.sample_rate = 44100;
  known.port = 5004;
  known.codec = "L16 (RAVENNA)";
  store.upsert(known);
  EXPECT_TRUE(store.apply_sdp("ravenna:Stage A", "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\n"));
  auto s = *store.find("ravenna:Stage A");
  EXPECT_EQ(s.destination, "239.1.1.1");
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_EQ(s.port, 5004);
  EXPECT_EQ(s.codec, "L16 (RAVENNA)");
  EXPECT_FALSE(s.redundant);
  // The rows describe the text just applied, not the fields: the Multicast row shows a dash though
  // the earlier destination is still stored.
  EXPECT_EQ(s.detail, (Rows{{"Service", "Stage A"}, {"Session", "\u2014"}, {"Multicast", "\u2014"},
                            {"Source", "10.0.0.5"}, {"Discovery", "mDNS + RTSP/SDP"}}));
}

TEST(Store, ApplySdpKeepsAnOversizedDescriptionCapped) {
  Store store;
  store.upsert(ravenna_entry());
  const std::string huge = "v=0\r\na=x:" + std::string(200000, 'q');
  EXPECT_TRUE(store.apply_sdp("ravenna:Stage A", huge));
  EXPECT_EQ(store.find("ravenna:Stage A")->sdp.size(), aoip::model::kMaxSdpBytes);
  // The comparison must be between capped texts; holding the full text against the stored one
  // would report a change at every repeat.
  EXPECT_FALSE(store.apply_sdp("ravenna:Stage A", huge));
}

// An empty tx stands for a listing that failed, 0 for a device that answered with no transmit
// channels. The names Ch 1 to Ch n are made to match the count, and the receive count is fixed at
// 4.
aoip::dante::DanteInfo dante_info(std::optional<std::uint16_t> tx, std::uint16_t bits = 0,
                                  std::optional<net::Ipv4> multicast = {}, std::optional<net::Ipv4> unicast = {},
                                  std::uint16_t port = 0) {
  aoip::dante::DanteInfo info;
  info.tx_channels = tx;
  if (tx)
    for (std::uint16_t i = 1; i <= *tx; ++i) info.tx_names.push_back("Ch " + std::to_string(i));
  info.rx_channels = 4;
  info.sample_rate = 48000;
  info.bits = bits;
  info.multicast = multicast;
  info.unicast = unicast;
  info.port = port;
  return info;
}

TEST(Store, ApplyDanteWritesTheQueryAndItsRows) {
  const net::Ipv4 group{0xEF450102}, host{0x0A000007};  // 239.69.1.2, 10.0.0.7
  struct Case {
    const char* what;
    aoip::dante::DanteInfo info;
    // What the field holds and what the row shows may differ: a unicast address gets the suffix
    // (unicast) in the row only, and an empty destination becomes a dash.
    std::string destination, destination_row, codec;
    std::uint16_t channels, port;
  };
  const Case cases[] = {
      {"a multicast and a unicast flow: the multicast one", dante_info(2, 24, group, host, 5004), "239.69.1.2",
       "239.69.1.2", "L24 (Dante)", 2, 5004},
      {"only a unicast flow", dante_info(8, 32, {}, host, 4321), "10.0.0.7", "10.0.0.7 (unicast)", "L32 (Dante)", 8,
       4321},
      {"no flow, bits unknown: the destination stays", dante_info(2), "239.9.9.9", "239.9.9.9", "L24 (Dante)", 2, 0},
      {"no transmit channel", dante_info(0, 16), "", "\u2014", "L16 (Dante)", 0, 0},
  };
  for (const auto& c : cases) {
    Store store;
    auto known = stream("dante:10.0.0.7", Protocol::dante, "239.9.9.9", "eth0", "10.0.0.7");
    known.name = "Mixer-1";
    // A leftover name that the query must replace, or clear when it reports 0 channels.
    known.tx_channels = {"old"};
    store.upsert(known);
    EXPECT_TRUE(store.apply_dante("dante:10.0.0.7", c.info)) << c.what;
    const auto s = *store.find("dante:10.0.0.7");
    EXPECT_EQ(s.destination, c.destination) << c.what;
    EXPECT_EQ(s.detail.at(1), (std::pair<std::string, std::string>{"Destination", c.destination_row})) << c.what;
    EXPECT_EQ(s.codec, c.codec) << c.what;
    EXPECT_EQ(s.channels, c.channels) << c.what;
    EXPECT_EQ(s.port, c.port) << c.what;
    EXPECT_EQ(s.sample_rate, 48000u) << c.what;
    EXPECT_EQ(s.rx_channels, 4) << c.what;
    EXPECT_EQ(s.tx_channels, c.channels ? c.info.tx_names : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(s.detail.front(), (std::pair<std::string, std::string>{"Service", "Mixer-1"})) << c.what;
    EXPECT_EQ(s.detail.back(), (std::pair<std::string, std::string>{"Discovery", "mDNS + Dante/ARC"})) << c.what;
  }
}

TEST(Store, ApplyDanteThatChangesNothingRefreshesNothing) {
  ManualClock clock;
  Store store(clock.clock());
  const auto info = dante_info(2, 24, net::Ipv4{0xEF450102}, {}, 5004);
  EXPECT_FALSE(store.apply_dante("dante:10.0.0.7", info));
  EXPECT_EQ(store.size(), 0u);
  store.upsert(stream("dante:10.0.0.7", Protocol::dante, "", "eth0", "10.0.0.7"));
  EXPECT_TRUE(store.apply_dante("dante:10.0.0.7", info));
  clock.advance(200s);
  // Repeats the stored values at 200 s and so does not restart the age; 100 s later the entry is
  // 300 s old and is removed.
  EXPECT_FALSE(store.apply_dante("dante:10.0.0.7", info));
  // A failed listing (no counts) leaves the fields as they were.
  EXPECT_FALSE(store.apply_dante("dante:10.0.0.7", dante_info(std::nullopt, 24)));
  clock.advance(100s);
  EXPECT_TRUE(store.age_out());
}

using aoip::ip::discovery::duplicate_ids;

// A set makes the comparison independent of the order in which duplicate_ids lists its results.
std::set<std::string> dup_set(const std::vector<StreamInfo>& list) {
  auto v = duplicate_ids(list);
  return {v.begin(), v.end()};
}

// Entries collide when they share a multicast group on one interface and are not twins. Twins
// agree in source, port, channels and rate and come through different protocols, Dante excepted;
// two Livewire records with one known source count as one even if their ports differ. One outsider
// brings the twins back into the result: with a third sender the group has two separate sources,
// and all three ids are reported. Unicast addresses, empty destinations and livewire-dst entries
// take no part.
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
  // Pointers into group, which must keep its size while they are in use. The sets are numbered by
  // position in this list, so 0 is a and 2 is c.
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
  // An empty list still sends both events; without them the page would keep the streams and
  // duplicates of the previous push.
  aoip::ip::discovery::push_streams(&events, {});
  EXPECT_EQ(events.last(events::kDuplicates).dump(), "[]");
  EXPECT_EQ(events.last(events::kStreams).dump(), "[]");
}

// A burst of lists from several threads, while the main loop turns as fast as it can, reaches
// the page as a few lists, at most one per spacing, the last of them the newest.
TEST(StreamEvents, ABurstOfListsReachesThePageAsAFewListsTheLastOfThemTheNewest) {
  stream_test::RecordingEvents page;
  test_support::ManualLoop loop;
  constexpr auto spacing = 100ms;
  aoip::ip::discovery::LatestStreamEvents coalesced(page, loop, spacing);
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> running{4};
  std::vector<std::thread> senders;
  // Four senders with 250 lists each, one to seven entries long (i % 7 + 1), make 1000 pushes, far
  // more than the spacing lets through.
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        std::vector<StreamInfo> list;
        for (int k = 0; k <= i % 7; ++k) list.push_back(stream("aes67:" + std::to_string(t) + "-" + std::to_string(k)));
        aoip::ip::discovery::push_streams(&coalesced, std::move(list));
        std::this_thread::sleep_for(1ms);
      }
      --running;
    });
  // Not an ASSERT: returning here with threads still joinable would end the program in their
  // destructors.
  EXPECT_TRUE(loop.run_until([&] { return running == 0; }, 20s));
  for (auto& s : senders) s.join();
  // Sent after the join, so no other list can be newer. Two senders on one group make the
  // duplicates event carry two ids, which the check below waits for.
  aoip::ip::discovery::push_streams(&coalesced, {stream("aes67:last", Protocol::aes67, "239.1.1.1", "e", "10.0.0.1"),
                                                 stream("aes67:last2", Protocol::aes67, "239.1.1.1", "e", "10.0.0.2")});
  const auto newest = [&] {
    return stream_test::ids_of(page.last(events::kStreams)) == std::vector<std::string>{"aes67:last", "aes67:last2"} &&
           page.last(events::kDuplicates).size() == 2;
  };
  ASSERT_TRUE(loop.run_until(newest, 5s)) << page.last(events::kStreams).dump();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const auto lists = page.count(events::kStreams);
  // One list may go at the very start and one in a spacing that has just begun, hence the 2: after
  // 300 ms at most 5 lists are allowed.
  EXPECT_LE(lists, static_cast<std::size_t>(elapsed / spacing) + 2) << "lists in " << elapsed / 1ms << " ms";
  EXPECT_LE(page.count(events::kDuplicates), lists + 1);
  // Other events pass straight on.
  coalesced.emit(events::kQueue, nullptr);
  // Checked without turning the loop again, so emit must have handed it on within the call.
  EXPECT_EQ(page.count(events::kQueue), 1u);
}

// The first list after a quiet spell goes at once, without waiting for the main loop; while
// the loop has not run past it, nothing more is handed over however long it takes, and then
// only the newest list of those sent meanwhile.
TEST(StreamEvents, WhileTheMainLoopHasNotRunOnlyOneListWaitsForIt) {
  stream_test::RecordingEvents page;
  test_support::ManualLoop loop;
  constexpr auto spacing = 50ms;
  aoip::ip::discovery::LatestStreamEvents coalesced(page, loop, spacing);
  // Builds a check for a list holding exactly this id. The pointer is captured, so id must outlive
  // the check, as a literal does.
  const auto only = [](const char* id) {
    return [id](const nlohmann::json& list) { return stream_test::ids_of(list) == std::vector<std::string>{id}; };
  };
  aoip::ip::discovery::push_streams(&coalesced, {stream("aes67:a")});
  ASSERT_TRUE(page.wait_for(events::kStreams, only("aes67:a"), 5s));
  aoip::ip::discovery::push_streams(&coalesced, {stream("aes67:b")});
  aoip::ip::discovery::push_streams(&coalesced, {stream("aes67:c")});
  // Six spacings, 300 ms, pass with the loop at rest, time enough for b or c to slip out if the
  // clock alone released them.
  std::this_thread::sleep_for(spacing * 6);
  EXPECT_EQ(page.count(events::kStreams), 1u);
  ASSERT_TRUE(loop.run_until([&] { return page.count(events::kStreams) == 2; }, 5s));
  // b was replaced by c while waiting and is not sent at all; the count of 2 is already reached
  // with c.
  EXPECT_EQ(stream_test::ids_of(page.last(events::kStreams)), std::vector<std::string>{"aes67:c"});
}

}  // namespace
