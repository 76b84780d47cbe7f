// The device library without a network: the query protocol's messages, the mDNS message
// layer, the record handling and the C interface's conventions, and the device queries
// against a fake device of ours on loopback.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../devicelib/src/browser.hpp"
#include "../../devicelib/src/dns.hpp"
#include "../../devicelib/src/handles.hpp"
#include "../../devicelib/src/records.hpp"
#include "../../devicelib/src/wire.hpp"
#include "ruvo.h"
#include "support/ruvo_fakes.hpp"
#include "support/support.hpp"

using test_support::Bytes;
using test_support::DeviceModel;
using test_support::FakeDevice;
using test_support::Outgoing;
using test_support::Message;
using test_support::labels;
using test_support::ptr;
using test_support::srv;
using test_support::txt;
using test_support::a;
namespace reply = test_support::ruvo_reply;
namespace wire = ruvo::wire;
namespace dns = ruvo::dns;
namespace mdns = ruvo::mdns;

namespace {

// Skips everything that is not a hex digit, so expected messages can be written in groups: "27FF
// 000A" gives the four bytes 27 FF 00 0A. A single digit left over at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high byte first, as the messages on the wire do: 0x8020 becomes 80 20. A buffer that
// is too short grows, filled with zeros, so a write past the end extends the message.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The high half goes first: 48000 is 0x0000BB80 and is written as 00 00 BB 80.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// A reply header with the given opcode and length field (0: the buffer's size).
Bytes reply_of(std::size_t size, std::uint16_t op, std::uint16_t length = 0) {
  // Bytes 4 and 5, the transaction id, stay zero, as does everything from byte 8 on. A test then
  // fills in just the fields it is about.
  Bytes b(size, 0);
  put16(b, 0, 0x27FF);
  put16(b, 2, length ? length : static_cast<std::uint16_t>(size));
  put16(b, 6, op);
  return b;
}

// Copies the four bytes as they stand, so the result has network byte order in memory on any host.
// That is the form of the ipv4 fields it is compared with.
std::uint32_t addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// ---------------------------------------------------------------------------------------
// Device query protocol

TEST(RuvoWire, RequestsHaveTheirFixedBytes) {
  // The second word is the length of the whole message: 000A for 10 bytes, 0010 for 16. A page
  // request names its first channel, counted from 1 with 16 channels to a page, so page 2 starts
  // at 2 * 16 + 1 = 33, which is 0021.
  const struct {
    const char* what;
    Bytes built;
    const char* bytes;
  } cases[] = {
      {"channel count", wire::build_get_channel_count(0x1234), "27FF 000A 1234 1000 0000"},
      {"device settings", wire::build_get_device_settings(7), "27FF 000A 0007 1100 0000"},
      {"tx page 0", wire::build_get_tx_channel_names(1, 0), "27FF 0010 0001 2000 0000 0001 0001 0000"},
      {"tx page 2", wire::build_get_tx_channel_names(2, 2), "27FF 0010 0002 2000 0000 0001 0021 0000"},
      {"rx page 1", wire::build_get_rx_channels(0xFFFF, 1), "27FF 0010 FFFF 3000 0000 0001 0011 0000"},
      // 34 bytes, as its length field says: six zero bytes after the header.
      {"rx flow", wire::build_rx_flow_status_request(0x0102, 0x0203),
       "2809 0022 0102 3600 0000 000000000000 0001 0203 0001 000000000000 8302 8306 0310"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, hex(c.bytes)) << c.what;
}

TEST(RuvoWire, ChannelCountHeaderChecks) {
  // A channel count reply needs 24 bytes. Its length field may be smaller than the datagram, down
  // to the 10 bytes of the header, but must not claim more than was received: 25 in a datagram of
  // 24 fails.
  const struct {
    const char* what;
    Bytes reply;
    bool ok;
  } cases[] = {
      {"23 bytes", reply_of(23, 0x1000), false},
      {"24 bytes", reply_of(24, 0x1000), true},
      {"length field 9", reply_of(24, 0x1000, 9), false},
      {"length field beyond the datagram", reply_of(24, 0x1000, 25), false},
      {"length field 10 is enough", reply_of(24, 0x1000, 10), true},
      {"other opcode", reply_of(24, 0x1100), false},
  };
  for (const auto& c : cases) {
    wire::channel_count cc;
    EXPECT_EQ(wire::parse_channel_count(c.reply.data(), c.reply.size(), cc), c.ok) << c.what;
  }
  Bytes r = reply_of(24, 0x1000);
  // The transmit count stands at byte 12 and the receive count at byte 14. They differ here, 20
  // and 8, so that mixing them up would show.
  put16(r, 12, 20);
  put16(r, 14, 8);
  wire::channel_count cc;
  ASSERT_TRUE(wire::parse_channel_count(r.data(), r.size(), cc));
  EXPECT_EQ(cc.tx_count, 20);
  EXPECT_EQ(cc.rx_count, 8);
  EXPECT_FALSE(wire::parse_channel_count(nullptr, 24, cc));
}

TEST(RuvoWire, DeviceSettingsEntries) {
  // One entry pointing into the header: no value, failure.
  Bytes inside = reply_of(20, 0x1100);
  // Byte 11 is the low byte of the entry count. Entries of four bytes follow from byte 12, each a
  // key and then a pointer counted from the start of the message. Pointer 9 still lies in the
  // 10-byte header, so the only entry has no usable value.
  inside[11] = 1;
  put16(inside, 12, 0x8020);
  put16(inside, 14, 9);
  wire::device_settings s{};
  EXPECT_FALSE(wire::parse_device_settings(inside.data(), inside.size(), s));

  // Key 0x8020 pointing at 48000; a later entry of the same key overwrites; a pointer past
  // the end and an unknown key are passed over.
  Bytes r = reply_of(36, 0x1100);
  // Four entries fill bytes 12 to 27, and their values stand at 28 and 32. The key 0x8020 is read
  // twice, first as 44100 and then as 48000, and the later one stays. The value at 34 would end at
  // 38 in a message of 36 bytes, so that field keeps its zero.
  r[11] = 4;
  put16(r, 12, 0x8020), put16(r, 14, 28);
  put16(r, 16, 0x9999), put16(r, 18, 28);
  put16(r, 20, 0x8302), put16(r, 22, 34);  // 34 + 4 > 36
  put16(r, 24, 0x8020), put16(r, 26, 32);
  put32(r, 28, 44100);
  put32(r, 32, 48000);
  s = {};
  ASSERT_TRUE(wire::parse_device_settings(r.data(), r.size(), s));
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.setting_8302, 0u);

  // An entry count beyond the datagram reads only what is there.
  r[11] = 200;
  s = {};
  EXPECT_TRUE(wire::parse_device_settings(r.data(), r.size(), s));
  EXPECT_FALSE(wire::parse_device_settings(r.data(), 11, s));
}

TEST(RuvoWire, TransmitChannelPages) {
  std::vector<std::pair<std::uint16_t, std::string>> many;
  // Two more records than the 128 the parser keeps from one page. The surplus is dropped and the
  // page still counts as read.
  for (std::uint16_t n = 1; n <= 130; ++n) many.emplace_back(n, "ch" + std::to_string(n));
  const Bytes big = reply::tx_page(1, many);
  std::vector<wire::tx_channel_record> out;
  ASSERT_TRUE(wire::parse_tx_channels(big.data(), big.size(), out));
  ASSERT_EQ(out.size(), 128u);
  EXPECT_EQ(out[0].name, "ch1");
  EXPECT_EQ(out[0].aux_value, 0xAABBCCDDu);
  EXPECT_EQ(out[0].aux_word, 7);
  EXPECT_EQ(out[127].number, 128);

  // Records are read as long as each number follows the one before. After 3 and 4 comes 6, so the
  // list ends there with two records and no failure.
  const Bytes gap = reply::tx_page(1, {{3, "a"}, {4, "b"}, {6, "c"}});
  ASSERT_TRUE(wire::parse_tx_channels(gap.data(), gap.size(), out));
  EXPECT_EQ(out.size(), 2u);

  // Channel numbers start at 1. A first record numbered 0 ends the list at once, although a proper
  // record follows it.
  const Bytes zero = reply::tx_page(1, {{0, "a"}, {1, "b"}});
  ASSERT_TRUE(wire::parse_tx_channels(zero.data(), zero.size(), out));
  EXPECT_TRUE(out.empty());

  // A body of fewer than 4 bytes fails and leaves the list empty.
  out.push_back({});
  const Bytes tiny = reply_of(13, 0x2000);
  EXPECT_FALSE(wire::parse_tx_channels(tiny.data(), tiny.size(), out));
  EXPECT_TRUE(out.empty());
}

TEST(RuvoWire, TextsAtPointers) {
  // Record 1's name points at the received count (empty); record 2's is 80 bytes (cut to
  // 64); record 3's points into the header (empty); its value pointer runs past the end.
  Bytes r = reply_of(36, 0x2000);
  // Records take 8 bytes from byte 12 on: the number first, the pointer to the value two bytes in
  // and the pointer to the name six bytes in. With the text the message is 36 + 80 + 1 = 117 bytes
  // long, so a name pointer of 117 is just past its last byte.
  put16(r, 12, 1), put16(r, 18, 36 + 80 + 1);
  put16(r, 20, 2), put16(r, 26, 36);
  // The value pointer is 114, and four bytes from there would end at 118, one past the message.
  // The value then stays 0, while the record itself is kept.
  put16(r, 28, 3), put16(r, 30, 36 + 80 - 2), put16(r, 34, 4);
  r.insert(r.end(), 80, 'x');
  r.push_back(0);
  put16(r, 2, static_cast<std::uint16_t>(r.size()));
  put16(r, 18, static_cast<std::uint16_t>(r.size()));
  std::vector<wire::tx_channel_record> out;
  ASSERT_TRUE(wire::parse_tx_channels(r.data(), r.size(), out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "");
  EXPECT_EQ(out[1].name, std::string(64, 'x'));
  EXPECT_EQ(out[2].name, "");
  EXPECT_EQ(out[2].aux_value, 0u);
}

TEST(RuvoWire, ReceiveChannelPages) {
  using RxChannel = reply::RxChannel;
  std::vector<wire::rx_channel_record> out;
  // Receive channel numbers run from 1 to 1024. A first record outside that range gives an empty
  // page but not a failure, even though the record after it is numbered 2.
  for (std::uint16_t first : {0, 1025}) {
    const Bytes r = reply::rx_page(1, {RxChannel{first, "in"}, RxChannel{2, "in2"}});
    ASSERT_TRUE(wire::parse_rx_channels(r.data(), r.size(), out)) << first;
    EXPECT_TRUE(out.empty()) << first;
  }
  // The gap between 6 and 8 ends the page, as it does for transmit channels. Channel 6 has no
  // source, which comes out as empty text.
  const Bytes gap = reply::rx_page(1, {RxChannel{5, "a", "tx5", "dev"}, RxChannel{6, "b"}, RxChannel{8, "c"}});
  ASSERT_TRUE(wire::parse_rx_channels(gap.data(), gap.size(), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[0].tx_channel, "tx5");
  EXPECT_EQ(out[0].tx_device, "dev");
  EXPECT_EQ(out[1].tx_channel, "");

  // A body shorter than 22 bytes is an empty page, not a failure.
  const Bytes short_body = reply_of(31, 0x3000);
  // Of the 31 bytes, 10 are header, which leaves a body of 21.
  EXPECT_TRUE(wire::parse_rx_channels(short_body.data(), short_body.size(), out));
  EXPECT_TRUE(out.empty());
  const Bytes wrong_op = reply::rx_page(1, {RxChannel{1, "a"}});
  Bytes w = wrong_op;
  // The body stays intact and just the opcode changes to the one for transmit channels, so the
  // refusal can only come from the opcode.
  put16(w, 6, 0x2000);
  EXPECT_FALSE(wire::parse_rx_channels(w.data(), w.size(), out));

  // Six more than the 64 records kept from one receive page.
  std::vector<RxChannel> seventy;
  for (std::uint16_t n = 1; n <= 70; ++n) seventy.push_back({n, "x"});
  const Bytes big = reply::rx_page(1, seventy);
  ASSERT_TRUE(wire::parse_rx_channels(big.data(), big.size(), out));
  EXPECT_EQ(out.size(), 64u);
}

TEST(RuvoWire, ReceiveFlowStatus) {
  reply::Flow f;
  f.sample_rate = 96000;
  f.bit_depth = 32;
  f.port = 5004;
  f.aux = 77;
  std::memcpy(f.ip, "\xEF\x01\x02\x03", 4);
  const Bytes good = reply::rx_flow(9, f);
  wire::rx_flow_status st;
  ASSERT_TRUE(wire::parse_rx_flow_status(good.data(), good.size(), st));
  EXPECT_EQ(st.sample_rate, 96000u);
  EXPECT_EQ(st.bit_depth, 32);
  EXPECT_EQ(st.source_port, 5004);
  EXPECT_EQ(st.aux_value, 77u);
  EXPECT_EQ(st.source_ip, (std::array<std::uint8_t, 4>{0xEF, 1, 2, 3}));

  // Each copy breaks one header word of a reply that was just accepted: the word at byte 8, the
  // protocol number and the length field. The parser has to check all three.
  Bytes word8 = good;
  put16(word8, 8, 0);
  Bytes protocol = good;
  put16(protocol, 0, 0x27FF);
  Bytes length = good;
  put16(length, 2, 117);
  for (const Bytes* bad : {&word8, &protocol, &length})
    EXPECT_FALSE(wire::parse_rx_flow_status(bad->data(), bad->size(), st));
  // The message itself is the good one, but it is said to be 115 bytes long, which is too short
  // for this reply.
  EXPECT_FALSE(wire::parse_rx_flow_status(good.data(), 115, st));
}

// ---------------------------------------------------------------------------------------
// mDNS message layer

TEST(RuvoDns, NamesWithCompression) {
  // 12 header bytes, then "dev1.local" at 12, then "x" + pointer to 17 ("local") at 24.
  Bytes m(12, 0);
  const Bytes first = labels("dev1.local");
  m.insert(m.end(), first.begin(), first.end());
  const std::size_t second = m.size();
  m.insert(m.end(), {1, 'x', 0xC0, 17});
  const std::size_t self = m.size();
  // The pointer's offset is its own position, so following it would never end. It has to be
  // refused outright.
  m.insert(m.end(), {0xC0, static_cast<std::uint8_t>(self)});     // points at itself
  const std::size_t forward = m.size();
  m.insert(m.end(), {0xC0, static_cast<std::uint8_t>(forward + 2), 0});  // points ahead

  auto a = dns::read_name(m.data(), m.size(), 12);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "dev1.local.");
  // The end is where reading goes on after the name in place, not where the text was found. For
  // the second name that is four bytes further: length, 'x' and the two bytes of the pointer,
  // although the rest of its text comes from byte 17.
  EXPECT_EQ(a->end, second);
  auto b = dns::read_name(m.data(), m.size(), second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "x.local.");
  EXPECT_EQ(b->end, second + 4);
  EXPECT_FALSE(dns::read_name(m.data(), m.size(), self));
  EXPECT_FALSE(dns::read_name(m.data(), m.size(), forward));

  // Two pointers that would point at each other: the later one may point back, but the
  // earlier one cannot point forward, so no loop can be built.
  Bytes loop(12, 0);
  // A pointer may only lead to an earlier byte. The one at 12 leads to 14 and is refused at once.
  // The one at 14 leads back to 12, which is allowed, but there it meets the forward pointer.
  loop.insert(loop.end(), {0xC0, 14, 0xC0, 12});
  EXPECT_FALSE(dns::read_name(loop.data(), loop.size(), 12));
  auto back = dns::read_name(loop.data(), loop.size(), 14);  // 14 -> 12 -> 14 (forward): refused
  EXPECT_FALSE(back);
}

TEST(RuvoDns, NameLimits) {
  // A label adds its own length and a dot to the text: 64 labels of one letter make 128
  // characters, and a 65th label fails the name. Five labels of 63 bytes would make 5 * 64 = 320
  // characters. That name is still read, but its text is cut to 256.
  const struct {
    const char* what;
    Bytes bytes;
    bool ok;
    std::size_t text_size;
  } cases[] = {
      {"root", Bytes{0}, true, 0},
      {"64 labels", [] { Bytes b; for (int i = 0; i < 64; ++i) b.insert(b.end(), {1, 'a'}); b.push_back(0); return b; }(), true, 128},
      {"65 labels", [] { Bytes b; for (int i = 0; i < 65; ++i) b.insert(b.end(), {1, 'a'}); b.push_back(0); return b; }(), false, 0},
      {"text cut at 256", [] { Bytes b; for (int i = 0; i < 5; ++i) { b.push_back(63); b.insert(b.end(), 63, 'z'); } b.push_back(0); return b; }(), true, 256},
      {"label past the end", Bytes{5, 'a', 'b'}, false, 0},
      {"no root label", Bytes{1, 'a'}, false, 0},
      {"reserved label type 0x40", Bytes{0x41, 'a', 0}, false, 0},
      {"reserved label type 0x80", Bytes{0x81, 'a', 0}, false, 0},
      {"half a pointer", Bytes{0xC0}, false, 0},
  };
  for (const auto& c : cases) {
    const auto n = dns::read_name(c.bytes.data(), c.bytes.size(), 0);
    ASSERT_EQ(n.has_value(), c.ok) << c.what;
    if (n) {
      EXPECT_EQ(n->text.size(), c.text_size) << c.what;
    }
  }
  // Bytes are kept as they stand.
  const Bytes odd{3, 'A', 0x00, 0xFF, 0};
  const auto n = dns::read_name(odd.data(), odd.size(), 0);
  ASSERT_TRUE(n);
  // The length is given explicitly because the text holds a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(n->text, std::string("A\0\xFF.", 4));
}

TEST(RuvoDns, QueriesAreWrittenWithoutCompression) {
  const std::vector<dns::question> qs = {{"_netaudio-arc._udp.local.", dns::type_ptr},
                                         {"dev1.local", dns::type_a},
                                         {"bad..label.local.", dns::type_srv}};
  // The third name has an empty label and can't be written. It is left out instead of failing the
  // query, so the header counts two questions.
  const auto q = dns::build_query(qs);
  ASSERT_TRUE(q);
  Bytes expected = hex("0000 0000 0002 0000 0000 0000");
  // Names with and without the closing dot give the same bytes: the question list has the dot on
  // the first name and none on the second.
  for (const auto& [name, type] : {std::pair{"_netaudio-arc._udp.local", 12}, std::pair{"dev1.local", 1}}) {
    const Bytes l = labels(name);
    expected.insert(expected.end(), l.begin(), l.end());
    expected.insert(expected.end(), {0, static_cast<std::uint8_t>(type), 0, 1});
  }
  EXPECT_EQ(*q, expected);

  // Each question takes 54 bytes of name and 4 of type and class, so a hundred of them with the
  // header come to 5812 bytes.
  std::vector<dns::question> many(100, {"a-rather-long-instance-name._netaudio-arc._udp.local.", dns::type_srv});
  EXPECT_FALSE(dns::build_query(many));  // over 2048 bytes: not sent
  // A label can hold at most 63 bytes. The only question here has one of 64, so no question is
  // left and there is no query.
  EXPECT_FALSE(dns::build_query(std::vector<dns::question>{{std::string(64, 'l') + ".local.", 1}}));
}

// Gives a message to the record handling as if it had just arrived, on the calling thread. When it
// returns the state is up to date, so a test can check it without waiting.
void feed(mdns::browser_impl& st, const Message& m) {
  const Bytes b = m.bytes();
  mdns::handle_datagram(b.data(), b.size(), st);
}

// Written without the closing dot, which the message builder doesn't need. The names the browser
// keeps end in a dot, so lookups in its maps have to add it.
constexpr const char* arc = "_netaudio-arc._udp.local";
constexpr const char* cmc = "_netaudio-cmc._udp.local";
constexpr const char* chan = "_netaudio-chan._udp.local";

TEST(RuvoDns, RecordIteratorStopsAtTheFirstBrokenRecord) {
  Message m;
  m.answer("one.local", 1, a(10, 0, 0, 1)).answer("two.local", 1, a(10, 0, 0, 2)).additional("three.local", 1, a(1, 1, 1, 1));
  Bytes b = m.bytes();
  std::vector<std::pair<dns::section, std::uint32_t>> seen;
  dns::for_each_record(b.data(), b.size(), [&](const dns::record& r) { seen.emplace_back(r.section, r.ttl); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].first, dns::section::additional);
  EXPECT_EQ(seen[0].second, 120u);

  // The second record claims more data than there is: reading stops after the first.
  b[12 + labels("one.local").size() + 14 + labels("two.local").size() + 8] = 0x7F;
  seen.clear();
  dns::for_each_record(b.data(), b.size(), [&](const dns::record& r) { seen.emplace_back(r.section, r.ttl); });
  EXPECT_EQ(seen.size(), 1u);

  // Questions are stepped over; a question that does not fit ends the message.
  Bytes q = hex("0000 0000 0001 0001 0000 0000");
  const Bytes qn = labels("x.local");
  q.insert(q.end(), qn.begin(), qn.end());
  q.insert(q.end(), {0, 1, 0, 1});
  const Bytes an = labels("y.local");
  q.insert(q.end(), an.begin(), an.end());
  q.insert(q.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
  int answers = 0;
  dns::for_each_record(q.data(), q.size(), [&](const dns::record& r) { answers += r.section == dns::section::answer; });
  EXPECT_EQ(answers, 1);
  // Byte 5 is the low byte of the question count. With it wrong, the answer is used up as a
  // question and no record is reported.
  q[5] = 9;  // nine questions: the records are taken for questions until the message ends
  answers = 0;
  dns::for_each_record(q.data(), q.size(), [&](const dns::record&) { ++answers; });
  EXPECT_EQ(answers, 0);
}

// ---------------------------------------------------------------------------------------
// Record handling

TEST(RuvoRecords, DeviceIsPublishedOnceItHasAnAddress) {
  mdns::browser_impl st;
  // A PTR record gives just the name of an instance. It is queued to be resolved, but with neither
  // host nor address there is nothing to publish yet.
  feed(st, Message().answer(arc, 12, ptr("Dev1._netaudio-arc._udp.local")));
  EXPECT_TRUE(st.published_devices.empty());
  EXPECT_EQ(st.pending_resolve, std::vector<std::string>{"Dev1._netaudio-arc._udp.local."});
  feed(st, Message().answer("Dev1._netaudio-arc._udp.local", 33, srv(4441, "dev1.local")));
  EXPECT_TRUE(st.published_devices.empty());
  feed(st, Message().answer("dev1.local", 1, a(192, 168, 1, 20)));
  ASSERT_EQ(st.published_devices.size(), 1u);
  // The key is the first label of the instance in small letters, while the name keeps the letters
  // it was announced with.
  const auto& d = st.published_devices.at("dev1");
  EXPECT_EQ(d.name, "Dev1");
  EXPECT_EQ(d.host, "dev1.local.");
  EXPECT_EQ(d.arc_port, 4441);
  EXPECT_EQ(d.cmc_port, 0);
  EXPECT_EQ(d.ipv4, addr(192, 168, 1, 20));

  // The second service of the same device joins it by key.
  feed(st, Message().answer(cmc, 12, ptr("DEV1._netaudio-cmc._udp.local"))
               .additional("DEV1._netaudio-cmc._udp.local", 33, srv(8800, "dev1.local")));
  ASSERT_EQ(st.published_devices.size(), 1u);
  EXPECT_EQ(st.published_devices.at("dev1").cmc_port, 8800);
  // The second service spelled the name "DEV1", which leads to the same key. The spelling heard
  // first stays.
  EXPECT_EQ(st.published_devices.at("dev1").name, "Dev1");
}

TEST(RuvoRecords, AddressBeforeServiceIsCachedThenUsed) {
  mdns::browser_impl st;
  feed(st, Message().answer("box.local", 1, a(10, 1, 2, 3)));
  EXPECT_EQ(st.address_cache.count("box.local."), 1u);
  feed(st, Message().answer(arc, 12, ptr("Box._netaudio-arc._udp.local"))
               .additional("Box._netaudio-arc._udp.local", 33, srv(0, "box.local")));
  // The address moves out of the cache once a device has taken it. The cache is meant for hosts
  // that nobody has claimed yet.
  EXPECT_EQ(st.address_cache.count("box.local."), 0u);
  ASSERT_EQ(st.published_devices.count("box"), 1u);
  EXPECT_EQ(st.published_devices.at("box").ipv4, addr(10, 1, 2, 3));
  // A port of 0 in the SRV record is replaced by the standard query port, 4440.
  EXPECT_EQ(st.published_devices.at("box").arc_port, 4440);  // SRV port 0
}

TEST(RuvoRecords, DeviceTxtKeepsFirstValues) {
  mdns::browser_impl st;
  // Of the six strings three give a pair. "=x" has no key, the third has a control character in
  // its key and the last is empty, so these are passed over. "flag" has no equals sign and is kept
  // with an empty value.
  feed(st, Message()
               .answer(arc, 12, ptr("D._netaudio-arc._udp.local"))
               .additional("D._netaudio-arc._udp.local", 33, srv(4440, "d.local"))
               .additional("D._netaudio-arc._udp.local", 16, txt({"mf=Acme", "model=X1", "=x", "k\ay=1", "flag", ""}))
               .additional("d.local", 1, a(10, 0, 0, 9)));
  auto d = st.published_devices.at("d");
  EXPECT_EQ(d.manufacturer, "Acme");
  EXPECT_EQ(d.model, "X1");
  EXPECT_EQ(st.device_states.at("d").arc_txt,
            (mdns::txt_map{{"flag", ""}, {"mf", "Acme"}, {"model", "X1"}}));
  // A key that is already there keeps its value, so "mf" stays Acme. "md" is new and is added
  // beside "model", and the device's model is then taken from "md".
  feed(st, Message().answer("D._netaudio-arc._udp.local", 16, txt({"mf=Other", "md=Y2"})));
  d = st.published_devices.at("d");
  EXPECT_EQ(d.manufacturer, "Acme");
  EXPECT_EQ(d.model, "Y2");  // "md" comes before "model"
  // The second service's TXT fills in what the first lacks.
  feed(st, Message().answer("D._netaudio-cmc._udp.local", 16, txt({"mf=Cmc", "x=1"})));
  EXPECT_EQ(st.published_devices.at("d").manufacturer, "Acme");
}

TEST(RuvoRecords, BundlesAndTheirChannels) {
  mdns::browser_impl st;
  // The bundle's instance is kept under its full name with capitals as sent. In the list
  // "01,02,,03" the empty item between the two commas is dropped, which leaves three channels.
  feed(st, Message()
               .answer("dev1.local", 1, a(10, 0, 0, 7))
               .answer(arc, 12, ptr("Dev1._netaudio-arc._udp.local"))
               .answer("Dev1._netaudio-arc._udp.local", 33, srv(4440, "dev1.local"))
               .answer(chan, 12, ptr("dev1@flowA._netaudio-chan._udp.local"))
               .answer("dev1@flowA._netaudio-chan._udp.local", 33, srv(5004, "dev1.local"))
               .answer("dev1@flowA._netaudio-chan._udp.local", 16, txt({"channels=01,02,,03"})));
  // A bundle's owner is the first label lowered: "dev1@flowa" here.
  ASSERT_EQ(st.published_bundles.size(), 1u);
  auto b = st.published_bundles.at("dev1@flowA._netaudio-chan._udp.local.");
  EXPECT_EQ(b.owner, "dev1@flowa");
  EXPECT_EQ(b.channels, (std::vector<std::string>{"01", "02", "03"}));
  EXPECT_EQ(b.port, 5004);

  // A later A record for the host moves the bundle along (host match) and decides
  // multicast from the first byte.
  feed(st, Message().answer("dev1.local", 1, a(239, 1, 2, 3)));
  b = st.bundle("dev1@flowA._netaudio-chan._udp.local.");
  EXPECT_TRUE(b.multicast);
  EXPECT_EQ(b.ipv4, addr(239, 1, 2, 3));
  feed(st, Message().answer("dev1.local", 1, a(192, 168, 1, 5)));
  EXPECT_FALSE(st.bundle("dev1@flowA._netaudio-chan._udp.local.").multicast);

  // Without "channels", keys c<digits> in numeric order.
  feed(st, Message().answer("f2._netaudio-chan._udp.local", 16, txt({"c10=ten", "c2=two", "cx=no", "c=no", "c1=one"})));
  EXPECT_EQ(st.published_bundles.at("f2._netaudio-chan._udp.local.").channels,
            (std::vector<std::string>{"one", "two", "ten"}));
}

TEST(RuvoRecords, AddedServiceTypes) {
  mdns::browser_impl st;
  // The type asked for is a subtype, while the instance's own name ends in "_rtsp._tcp.local.".
  // The type can't be read off that name, so the browser has to remember which PTR record brought
  // the instance.
  st.service_types = {"_ravenna_session._sub._rtsp._tcp.local."};
  const char* inst = "Mic 1._rtsp._tcp.local";
  feed(st, Message().answer("_ravenna_session._sub._rtsp._tcp.local", 12, ptr(inst)));
  ASSERT_EQ(st.published_services.size(), 1u);
  auto s = st.published_services.begin()->second;
  EXPECT_EQ(s.type, "_ravenna_session._sub._rtsp._tcp.local.");
  EXPECT_EQ(s.instance, "Mic 1._rtsp._tcp.local.");
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.port, 0);
  // A service keeps its TXT pairs as a list, in the order sent and with repeated keys, so "a" is
  // there twice. A device's map keeps one value per key.
  feed(st, Message().answer(inst, 33, srv(554, "mic.local")).answer(inst, 16, txt({"a=1", "b=", "a=2"})));
  feed(st, Message().answer("mic.local", 1, a(10, 0, 0, 3)));
  s = st.service(st.published_services.begin()->first);
  EXPECT_EQ(s.port, 554);
  EXPECT_EQ(s.host, "mic.local.");
  EXPECT_EQ(s.ipv4, addr(10, 0, 0, 3));
  EXPECT_EQ(s.txt, (mdns::txt_list{{"a", "1"}, {"b", ""}, {"a", "2"}}));
  // A new TXT replaces the pairs.
  feed(st, Message().answer(inst, 16, txt({"z=9"})));
  // The whole list is replaced, where a device's TXT map would have kept its earlier values.
  EXPECT_EQ(st.published_services.begin()->second.txt, (mdns::txt_list{{"z", "9"}}));
  // The built-in dbc type is asked for but not used.
  feed(st, Message().answer("_netaudio-dbc._udp.local", 12, ptr("X._netaudio-dbc._udp.local")));
  EXPECT_EQ(st.instances.count("X._netaudio-dbc._udp.local."), 0u);
}

// A device serves several sessions from one host (a regression: only the last one named by an
// SRV record took the host's address, the others stayed without one for good).
TEST(RuvoRecords, EverySessionOfAHostTakesItsAddress) {
  mdns::browser_impl st;
  st.service_types = {"_ravenna_session._sub._rtsp._tcp.local."};
  const char* type = "_ravenna_session._sub._rtsp._tcp.local";
  // As a responder answers one resolve message for three sessions: their SRV records, one A.
  feed(st, Message()
               .answer(type, 12, ptr("S1._rtsp._tcp.local"))
               .answer(type, 12, ptr("S2._rtsp._tcp.local"))
               .answer(type, 12, ptr("S3._rtsp._tcp.local")));
  feed(st, Message()
               .answer("S1._rtsp._tcp.local", 33, srv(554, "horus.local"))
               .answer("S2._rtsp._tcp.local", 33, srv(554, "horus.local"))
               .additional("horus.local", 1, a(10, 0, 0, 9)));
  // One named later finds the address the others have.
  feed(st, Message().answer("S3._rtsp._tcp.local", 33, srv(554, "horus.local")));
  ASSERT_EQ(st.published_services.size(), 3u);
  for (const auto& record : st.services_of(st.service_types[0])) EXPECT_EQ(record.ipv4, addr(10, 0, 0, 9)) << record.instance;
  // A new address reaches all three.
  feed(st, Message().answer("horus.local", 1, a(10, 0, 0, 10)));
  const auto after = st.services_of(st.service_types[0]);
  // Checked before the loop, which would pass without checking anything if the list were empty or
  // short.
  ASSERT_EQ(after.size(), 3u);
  for (const auto& record : after) EXPECT_EQ(record.ipv4, addr(10, 0, 0, 10)) << record.instance;
}

TEST(RuvoRecords, CapitalServiceLabels) {
  mdns::browser_impl st;
  // The service labels are compared with their letters as they stand, so the capitals make this a
  // service the browser doesn't know. Neither an instance nor a device state is left behind.
  feed(st, Message().answer("_NETAUDIO-ARC._udp.local", 12, ptr("A._NETAUDIO-ARC._udp.local"))
               .answer("A._NETAUDIO-ARC._udp.local", 33, srv(1, "a.local")));
  EXPECT_TRUE(st.instances.empty());
  EXPECT_TRUE(st.device_states.empty());

  feed(st, Message()
               .answer(arc, 12, ptr("B._netaudio-arc._udp.local"))
               .answer("B._netaudio-arc._udp.local", 33, srv(4440, "b.local"))
               .answer("b.local", 1, a(10, 0, 0, 2)));
  EXPECT_EQ(st.published_devices.count("b"), 1u);
  // An address that turns to 0.0.0.0 keeps the last published record.
  feed(st, Message().answer("b.local", 1, Bytes{1, 2, 3}));
  EXPECT_EQ(st.published_devices.at("b").ipv4, addr(10, 0, 0, 2));
}

// A record with TTL 0 says goodbye (as avahi does when a service is withdrawn): a PTR or SRV
// goodbye withdraws the instance; TXT and address goodbyes change nothing.
TEST(RuvoRecords, GoodbyesWithdrawTheirInstance) {
  const char* session_type = "_ravenna_session._sub._rtsp._tcp.local";
  const std::string session = "Stage._rtsp._tcp.local";
  const std::string flow = "dev.f1._netaudio-chan._udp.local";
  const std::string dev_arc = "Dev._netaudio-arc._udp.local", dev_cmc = "Dev._netaudio-cmc._udp.local";
  // Announces a device with both of its services, a flow and a session on one host. All share one
  // address record, so the cases can show that withdrawing one leaves the others with their
  // address.
  auto announced = [&](mdns::browser_impl& st) {
    st.service_types = {std::string(session_type) + "."};
    feed(st, Message()
                 .answer(arc, 12, ptr(dev_arc))
                 .answer(dev_arc, 33, srv(4441, "dev.local"))
                 .answer(cmc, 12, ptr(dev_cmc))
                 .answer(dev_cmc, 33, srv(8800, "dev.local"))
                 .answer(chan, 12, ptr(flow))
                 .answer(flow, 33, srv(5004, "dev.local"))
                 .answer(session_type, 12, ptr(session))
                 .answer(session, 33, srv(554, "dev.local"))
                 .answer(session, 16, txt({"id=1"}))
                 .answer("dev.local", 1, a(10, 0, 0, 2)));
    ASSERT_EQ(st.published_devices.count("dev"), 1u);
    ASSERT_EQ(st.published_bundles.size(), 1u);
    ASSERT_EQ(st.published_services.size(), 1u);
  };
  // Works on its own copy and sets the TTL of the answers to 0. Records added to the additional
  // section would keep theirs, so the goodbyes below are built from answers alone.
  auto goodbye = [](Message m) {
    for (auto& r : m.answers) r.ttl = 0;
    return m;
  };
  // The four flags tell what is left after the goodbye. When only the query service goes, the
  // other service still holds the device up, and its query port falls back from the announced 4441
  // to the standard 4440.
  const struct {
    const char* what;
    Message bye;
    bool device, arc_port_kept, bundle, service;
  } cases[] = {
      {"session SRV", goodbye(Message().answer(session, 33, srv(554, "dev.local"))), true, true, true, false},
      {"session PTR", goodbye(Message().answer(session_type, 12, ptr(session))), true, true, true, false},
      {"session TXT only", goodbye(Message().answer(session, 16, txt({"id=1"}))), true, true, true, true},
      {"the host's address", goodbye(Message().answer("dev.local", 1, a(10, 0, 0, 2))), true, true, true, true},
      {"flow SRV", goodbye(Message().answer(flow, 33, srv(5004, "dev.local"))), true, true, false, true},
      {"device query service only", goodbye(Message().answer(arc, 12, ptr(dev_arc))), true, false, true, true},
      {"both device services",
       goodbye(Message().answer(dev_arc, 33, srv(4441, "dev.local")).answer(dev_cmc, 33, srv(8800, "dev.local"))),
       false, false, true, true},
      {"an instance never announced", goodbye(Message().answer("Other._rtsp._tcp.local", 33, srv(1, "o.local"))),
       true, true, true, true},
  };
  for (const auto& c : cases) {
    mdns::browser_impl st;
    announced(st);
    // Compared again after the goodbye: a goodbye may remove an instance but must not add one,
    // even for a name that was never announced.
    const std::size_t instances = st.instances.size();
    feed(st, c.bye);
    EXPECT_EQ(st.published_devices.count("dev"), c.device ? 1u : 0u) << c.what;
    if (c.device) {
      EXPECT_EQ(st.published_devices.at("dev").arc_port, c.arc_port_kept ? 4441 : 4440) << c.what;
      EXPECT_EQ(st.published_devices.at("dev").cmc_port, 8800) << c.what;
      EXPECT_EQ(st.published_devices.at("dev").ipv4, addr(10, 0, 0, 2)) << c.what;
    }
    EXPECT_EQ(st.published_bundles.size(), c.bundle ? 1u : 0u) << c.what;
    EXPECT_EQ(st.services_of(st.service_types[0]).size(), c.service ? 1u : 0u) << c.what;
    if (c.service) {
      EXPECT_EQ(st.service(session + ".").ipv4, addr(10, 0, 0, 2)) << c.what;
    }
    EXPECT_LE(st.instances.size(), instances) << c.what;
  }

  // A session withdrawn and announced again is listed again.
  mdns::browser_impl st;
  announced(st);
  feed(st, goodbye(Message().answer(session_type, 12, ptr(session)).answer(session, 33, srv(554, "dev.local"))));
  EXPECT_TRUE(st.published_services.empty());
  EXPECT_TRUE(st.instance_type.empty());
  feed(st, Message().answer(session_type, 12, ptr(session)).answer(session, 33, srv(554, "dev.local")));
  ASSERT_EQ(st.published_services.size(), 1u);
  // The second announcement brings no address record. The session gets its address because the
  // device on the same host was not withdrawn and still has it.
  EXPECT_EQ(st.service(session + ".").ipv4, addr(10, 0, 0, 2));
}

TEST(RuvoRecords, RepeatedPtrAnswersQueueRepeatedResolves) {
  mdns::browser_impl st;
  Message m;
  for (int i = 0; i < 3; ++i) m.answer(arc, 12, ptr("R._netaudio-arc._udp.local"));
  feed(st, m);
  // The set holds the name once, but each PTR answer adds an entry to the queue without looking
  // for an equal one.
  EXPECT_EQ(st.pending_resolve.size(), 3u);
  EXPECT_EQ(st.instances.size(), 1u);
}

TEST(RuvoRecords, MalformedRecordsArePassedOver) {
  mdns::browser_impl st;
  // PTR with one byte of data, SRV shorter than 8 bytes, TXT string running past its data.
  feed(st, Message().answer(arc, 12, Bytes{0}).answer(arc, 12, Bytes{7, 'x'}));
  EXPECT_TRUE(st.instances.empty());
  feed(st, Message().answer("S._netaudio-arc._udp.local", 33, Bytes{0, 0, 0, 0, 1}));
  // The name of the record alone creates the device's state. The data is too short for priority,
  // weight, port and a host, so port and host stay as they were.
  EXPECT_EQ(st.device_states.at("s").arc_port, 0);
  EXPECT_EQ(st.device_states.at("s").host, "");
  feed(st, Message().answer("S._netaudio-arc._udp.local", 16, Bytes{3, 'a', '=', '1', 9, 'b'}));
  // The pair before the broken string is kept. The string that claims 9 bytes with one left ends
  // the reading.
  EXPECT_EQ(st.device_states.at("s").arc_txt, (mdns::txt_map{{"a", "1"}}));

  // 100 pairs in one TXT: 64 taken.
  std::vector<std::string> pairs;
  for (int i = 0; i < 100; ++i) pairs.push_back("k" + std::to_string(i) + "=v");
  Bytes t;
  for (const auto& p : pairs) {
    t.push_back(static_cast<std::uint8_t>(p.size()));
    t.insert(t.end(), p.begin(), p.end());
  }
  feed(st, Message().answer("T._rtsp._tcp.local", 16, t));  // not an added type: nothing
  st.service_types = {"_rtsp._tcp.local."};
  feed(st, Message().answer("_rtsp._tcp.local", 12, ptr("T._rtsp._tcp.local")).answer("T._rtsp._tcp.local", 16, t));
  EXPECT_EQ(st.published_services.at("T._rtsp._tcp.local.").txt.size(), 64u);
}

// Returns the name without the closing dot, as the message builder takes it. Tests that look it up
// in the browser's maps add the dot.
std::string arc_instance(const std::string& name) { return name + "._netaudio-arc._udp.local"; }

// A device announced whole: PTR, SRV and A in one message.
Message whole_device(const std::string& name, std::uint8_t last) {
  return Message()
      .answer(arc, 12, ptr(arc_instance(name)))
      .answer(arc_instance(name), 33, srv(4440, name + ".local"))
      .answer(name + ".local", 1, a(10, 0, 0, last));
}

TEST(RuvoRecords, MemoryFromTheNetworkIsBounded) {
  mdns::browser_impl st;
  // Exactly as many names as the set of instances may hold. None of them is resolved, so each one
  // is still waiting in the queue.
  for (int i = 0; i < 4096; ++i) feed(st, Message().answer(arc, 12, ptr(arc_instance("d" + std::to_string(i)))));
  EXPECT_EQ(st.instances.size(), 4096u);
  EXPECT_EQ(st.pending_resolve.size(), 4096u);
  // A known instance is still handled.
  feed(st, Message().answer(arc_instance("d7"), 33, srv(4450, "d7.local")).answer("d7.local", 1, a(10, 0, 0, 7)));
  EXPECT_EQ(st.published_devices.at("d7").arc_port, 4450);

  // The set is full of names nobody resolved: a new one takes the place of the oldest of
  // them; a resolved device never makes room.
  feed(st, Message().answer(arc, 12, ptr(arc_instance("new"))));
  EXPECT_EQ(st.instances.size(), 4096u);
  EXPECT_EQ(st.instances.count("new._netaudio-arc._udp.local."), 1u);
  // d0 was announced first and is the oldest unresolved name, so it goes, together with the device
  // state its announcement created.
  EXPECT_EQ(st.instances.count("d0._netaudio-arc._udp.local."), 0u);
  EXPECT_EQ(st.device_states.count("d0"), 0u);
  EXPECT_EQ(st.pending_resolve.size(), 4096u);  // the queue is full as well

  // Ten thousand more names after that: the resolved device stays and a real device
  // announced afterwards is published.
  for (int i = 0; i < 200; ++i) {
    Message m;
    for (int j = 0; j < 50; ++j) m.answer(arc, 12, ptr(arc_instance("f" + std::to_string(i * 50 + j))));
    feed(st, m);
  }
  feed(st, whole_device("real", 9));
  EXPECT_EQ(st.instances.size(), 4096u);
  EXPECT_LE(st.device_states.size(), 4096u);
  EXPECT_EQ(st.published_devices.count("d7"), 1u);
  EXPECT_EQ(st.published_devices.at("real").ipv4, addr(10, 0, 0, 9));
  EXPECT_EQ(st.instances.count("d7._netaudio-arc._udp.local."), 1u);

  // A set full of resolved devices makes room with the one seen least recently: a device
  // announced later is published, one that was heard again meanwhile stays.
  mdns::browser_impl full;
  // The remainder keeps the last byte of the address between 1 and 250, so it is a valid address
  // byte for every one of the 4096 devices. Many share an address, which doesn't matter, as
  // devices are told apart by name.
  for (int i = 0; i < 4096; ++i) feed(full, whole_device("r" + std::to_string(i), static_cast<std::uint8_t>(i % 250 + 1)));
  // Hearing r0 again makes it the most recent, so r1 is now the one heard least recently. A bare
  // PTR record is enough for that.
  feed(full, Message().answer(arc, 12, ptr(arc_instance("r0"))));
  feed(full, whole_device("late", 1));
  EXPECT_EQ(full.published_devices.size(), 4096u);
  EXPECT_EQ(full.instances.size(), 4096u);
  EXPECT_EQ(full.published_devices.count("late"), 1u);
  EXPECT_EQ(full.published_devices.count("r0"), 1u);
  EXPECT_EQ(full.published_devices.count("r1"), 0u);
  EXPECT_EQ(full.device_states.count("r1"), 0u);
  // A device that makes room takes its host entry with it. Otherwise this map would go on growing
  // behind the full set.
  EXPECT_EQ(full.host_to_device.count("r1.local."), 0u);

  // SRV, TXT and A records of instances never announced by PTR cannot grow the maps without
  // end either.
  mdns::browser_impl srv_only;
  // 4200 rounds are 104 more than a map may hold. Each round brings a flow, a device and the
  // address of a host nobody claims, so all the maps are pushed over their limit in one loop.
  for (int i = 0; i < 4200; ++i) {
    const std::string n = "s" + std::to_string(i) + "._netaudio-chan._udp.local";
    feed(srv_only, Message().answer(n, 33, srv(1, "h" + std::to_string(i) + ".local")));
    feed(srv_only, Message().answer("x" + std::to_string(i) + "._netaudio-arc._udp.local", 33,
                                    srv(1, "h" + std::to_string(i) + ".local")));
    feed(srv_only, Message().answer("a" + std::to_string(i) + ".local", 1, a(1, 2, 3, 4)));
  }
  EXPECT_EQ(srv_only.instances.size(), 4096u);
  EXPECT_LE(srv_only.bundle_states.size() + srv_only.device_states.size(), 4096u);
  EXPECT_LE(srv_only.host_to_device.size(), 4096u);
  EXPECT_EQ(srv_only.address_cache.size(), 4096u);
  // The cache keeps the newest hosts.
  EXPECT_EQ(srv_only.address_cache.count("a4199.local."), 1u);
  // With 4200 addresses and room for 4096, the first 104 have been dropped again, from a0 to a103.
  EXPECT_EQ(srv_only.address_cache.count("a0.local."), 0u);

  // One device's TXT map keeps at most 64 keys over many records.
  mdns::browser_impl txt_many;
  // Ten records of 20 different keys make 200. The limit has to hold for the map as a whole, since
  // no single record reaches 64.
  for (int i = 0; i < 10; ++i) {
    Bytes t;
    for (int j = 0; j < 20; ++j) {
      const std::string p = "k" + std::to_string(i * 20 + j) + "=v";
      t.push_back(static_cast<std::uint8_t>(p.size()));
      t.insert(t.end(), p.begin(), p.end());
    }
    feed(txt_many, Message().answer("D._netaudio-arc._udp.local", 16, t));
  }
  EXPECT_EQ(txt_many.device_states.at("d").arc_txt.size(), 64u);
}

TEST(RuvoRecords, UnresolvedInstancesAreAskedLessOftenThenForgotten) {
  mdns::browser_impl st;
  st.service_types = {"_rtsp._tcp.local."};
  // The tests pass their own time to take_requeries, so a minute goes by without any waiting. The
  // start is taken before the records are fed, and the 100 ms added below make up for the time the
  // feeding takes.
  const auto t0 = mdns::steady::now();
  feed(st, whole_device("kept", 1));
  feed(st, Message()
               .answer(arc, 12, ptr(arc_instance("lone")))
               .answer(chan, 12, ptr("flow.x._netaudio-chan._udp.local"))
               .answer("_rtsp._tcp.local", 12, ptr("Sess._rtsp._tcp.local"))
               .answer("Sess._rtsp._tcp.local", 33, srv(554, "sess.local")));
  ASSERT_EQ(st.instances.size(), 4u);

  // Every second for a minute: when each name is asked for again.
  std::map<std::string, std::vector<int>> asked;
  for (int s = 0; s <= 60; ++s) {
    const auto again = st.take_requeries(t0 + std::chrono::seconds(s) + std::chrono::milliseconds(100), 64);
    for (const auto& n : again.resolve) asked[n].push_back(s);
    for (const auto& h : again.address) asked[h].push_back(s);
  }
  // The pause doubles each time: one second, then two, four and eight, which gives seconds 1, 3, 7
  // and 15. There is no fifth request up to second 60.
  const std::vector<int> spaced = {1, 3, 7, 15};
  EXPECT_EQ(asked["lone._netaudio-arc._udp.local."], spaced);
  EXPECT_EQ(asked["flow.x._netaudio-chan._udp.local."], spaced);
  EXPECT_EQ(asked["sess.local."], spaced);  // its host is known: the address is asked for
  // The device has its address, so there is nothing left to ask for and its name doesn't come up
  // at all.
  EXPECT_EQ(asked.count("kept._netaudio-arc._udp.local."), 0u);

  // Then they are forgotten with what only they brought; the resolved device stays.
  EXPECT_EQ(st.instances, std::set<std::string>{"kept._netaudio-arc._udp.local."});
  EXPECT_EQ(st.device_states.count("lone"), 0u);
  EXPECT_TRUE(st.bundle_states.empty());
  EXPECT_TRUE(st.published_bundles.empty());
  EXPECT_TRUE(st.service_states.empty());
  EXPECT_TRUE(st.published_services.empty());
  EXPECT_TRUE(st.host_to_service.empty());
  EXPECT_EQ(st.published_devices.count("kept"), 1u);
  // A forgotten name that is announced again starts afresh.
  feed(st, Message().answer(arc, 12, ptr(arc_instance("lone"))));
  EXPECT_EQ(st.take_requeries(t0 + std::chrono::seconds(62), 64).resolve,
            std::vector<std::string>{"lone._netaudio-arc._udp.local."});

  // Each round asks for at most the budget given; the others wait their turn.
  mdns::browser_impl many;
  Message m;
  for (int i = 0; i < 100; ++i) m.answer(arc, 12, ptr(arc_instance("m" + std::to_string(i))));
  feed(many, m);
  std::set<std::string> seen;
  for (int round = 0; round < 10; ++round) {
    // Each round takes the present time plus two seconds, so a name that was not asked for yet is
    // already due.
    const auto again = many.take_requeries(mdns::steady::now() + std::chrono::seconds(2), 10);
    EXPECT_EQ(again.resolve.size(), 10u);
    seen.insert(again.resolve.begin(), again.resolve.end());
  }
  // Ten rounds of ten can only give a hundred different names if none is repeated, so nobody is
  // asked for twice while others still wait.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RuvoRecords, AddressRecordsReachEveryBundleOfTheDeviceOnce) {
  mdns::browser_impl st;
  feed(st, whole_device("dev", 1));
  // 500 flows of the device on its host, one of them naming its channels.
  for (int i = 0; i < 500; i += 25) {
    Message m;
    for (int j = i; j < i + 25; ++j) {
      const std::string b = "dev.f" + std::to_string(j) + "._netaudio-chan._udp.local";
      m.answer(chan, 12, ptr(b)).answer(b, 33, srv(static_cast<std::uint16_t>(5000 + j), "dev.local"));
    }
    feed(st, m);
  }
  feed(st, Message().answer("dev.f7._netaudio-chan._udp.local", 16, txt({"channels=L,R"})));
  ASSERT_EQ(st.published_bundles.size(), 500u);
  EXPECT_EQ(st.bundles_by_owner.at("dev").size(), 500u);

  // One message of many address records for the device's host, the last one wins for the
  // device and for every bundle.
  Message flood;
  // The last byte runs from 1 to 200, so every record changes the address. The device and its
  // bundles must all end at 200, the last one.
  for (int i = 0; i < 200; ++i) flood.answer("dev.local", 1, a(10, 0, 1, static_cast<std::uint8_t>(i % 200 + 1)));
  feed(st, flood);
  EXPECT_EQ(st.published_devices.at("dev").ipv4, addr(10, 0, 1, 200));
  for (const auto& rec : st.bundles_of("dev")) EXPECT_EQ(rec.ipv4, addr(10, 0, 1, 200)) << rec.name;
  EXPECT_EQ(st.bundles_of("dev").size(), 500u);
  EXPECT_EQ(st.published_bundles.at("dev.f7._netaudio-chan._udp.local.").channels,
            (std::vector<std::string>{"L", "R"}));

  // A bundle moved to a host of its own still takes its device's address, through its owner.
  feed(st, Message().answer("dev.f9._netaudio-chan._udp.local", 33, srv(6000, "flows.local")));
  feed(st, Message().answer("dev.local", 1, a(10, 0, 2, 1)).answer("flows.local", 1, a(239, 1, 2, 3)));
  EXPECT_EQ(st.bundle("dev.f9._netaudio-chan._udp.local.").ipv4, addr(10, 0, 2, 1));

  // An equal republish announces nothing.
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    // Waiting gives up the mutex until it is woken or the 500 ms are over, so the record fed below
    // can be handled meanwhile.
    std::unique_lock lock(st.mutex);
    woken = st.changed.wait_for(lock, std::chrono::milliseconds(500)) == std::cv_status::no_timeout;
  });
  // Gives the other thread time to reach its wait. A notification sent before that would be lost,
  // and the check below would pass without having shown anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed(st, Message().answer("dev.local", 1, a(10, 0, 2, 1)));
  waiter.join();
  EXPECT_FALSE(woken);
}

// Redirects standard error into a file for the scope.
class CaptureStderr {
 public:
  // Uses dir_ to make the path, so dir_ has to be declared before path_. What is still buffered is
  // written out first, so that it goes to the real standard error and not into the file. The copy
  // of descriptor 2 is kept to undo the change later.
  CaptureStderr() : path_(dir_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureStderr() { restore(); }
  // Puts standard error back before reading, which also writes out what is still buffered. Nothing
  // printed after this call is captured.
  std::string text() {
    restore();
    return test_support::read_file(path_);
  }

 private:
  void restore() {
    // The first call sets saved_ to -1, so the destructor does nothing when text() has already put
    // standard error back.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  test_support::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(RuvoRecords, DebugTraceOneLinePerRecord) {
  Message m;
  // The second name holds an escape character followed by a terminal command. In the trace it has
  // to appear as the text \x1B, so that a name from the network can't control the terminal.
  m.answer(arc, 12, ptr("T._netaudio-arc._udp.local")).additional("t\x1b[2J.local", 1, a(1, 2, 3, 4));
  std::string text;
  {
    // Set before the browser is made and removed after the scope, so the variable holds for the
    // whole life of this browser and for no other.
    test_support::ScopedEnv env("RUVO_MDNS_DEBUG", "1");
    CaptureStderr cap;
    mdns::browser_impl st;
    feed(st, m);
    text = cap.text();
  }
  EXPECT_EQ(text,
            "[mdns] entry=1 rtype=12 name='_netaudio-arc._udp.local.'\n"
            "[mdns] entry=3 rtype=1 name='t\\x1B[2J.local.'\n");
  // An empty value counts as switched off, just as a variable that isn't set.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    test_support::ScopedEnv env("RUVO_MDNS_DEBUG", value ? std::optional<std::string>(value) : std::nullopt);
    CaptureStderr cap;
    mdns::browser_impl st;
    feed(st, m);
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(RuvoRecords, LabelHelpers) {
  EXPECT_EQ(mdns::first_label("Dev1._netaudio-arc._udp.local."), "Dev1");
  EXPECT_EQ(mdns::instance_to_device_key("DEV-1x._netaudio-arc._udp.local."), "dev-1x");
  // Without a dot the whole text is taken as the first label.
  EXPECT_EQ(mdns::instance_to_device_key("NoDot"), "nodot");
}

TEST(RuvoBrowser, LinkLocalDatagramsOnly) {
  const std::vector<mdns::local_subnet> subnets = {{2, addr(192, 168, 1, 10), addr(255, 255, 255, 0)},
                                                   {3, addr(10, 0, 0, 1), addr(255, 0, 0, 0)}};
  // A datagram to the mDNS group is accepted from any sender. One sent to the host itself is
  // accepted only if the sender lies in the subnet of the interface it came in on. A browser tied
  // to one interface also refuses what arrives on another, even when it was sent to the group.
  const struct {
    const char* what;
    std::uint32_t dst, src;
    unsigned ifindex;
    bool accepted;
    unsigned own = 0;  // the browser's interface; 0: any
  } cases[] = {
      {"to the group from anywhere", addr(224, 0, 0, 251), addr(8, 8, 8, 8), 9, true},
      {"unicast from the interface's subnet", addr(192, 168, 1, 10), addr(192, 168, 1, 77), 2, true},
      {"unicast from another subnet", addr(192, 168, 1, 10), addr(192, 168, 2, 77), 2, false},
      {"unicast from a subnet of another interface", addr(192, 168, 1, 10), addr(10, 9, 9, 9), 2, false},
      {"to another group", addr(239, 255, 255, 250), addr(192, 168, 1, 77), 9, false},
      {"to the group on the browser's interface", addr(224, 0, 0, 251), addr(192, 168, 1, 77), 2, true, 2},
      {"to the group on another interface", addr(224, 0, 0, 251), addr(10, 0, 0, 7), 3, false, 2},
      {"unicast from that interface's subnet, on it", addr(10, 0, 0, 1), addr(10, 0, 0, 7), 3, false, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mdns::accept_datagram(c.dst, c.src, c.ifindex, subnets, c.own), c.accepted) << c.what;
}

// ---------------------------------------------------------------------------------------
// The C interface without traffic

TEST(RuvoApi, ArgumentsAndVersion) {
  EXPECT_EQ(ruvo_context_create(nullptr), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_context_last_socket_error(nullptr), 0);
  // Null is allowed for destroying, stopping and closing, so a caller can clean up without first
  // checking what it managed to create.
  ruvo_context_destroy(nullptr);
  ruvo_browse_stop(nullptr);
  ruvo_device_close(nullptr);
  int major = -1, minor = -1;
  // Each part of the version may be left out by passing null for it.
  ruvo_get_version(&major, &minor, nullptr);
  EXPECT_EQ(major, RUVO_VERSION_MAJOR);
  EXPECT_EQ(minor, RUVO_VERSION_MINOR);

  ruvo_context* ctx = nullptr;
  ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
  ruvo_browse* b = nullptr;
  ruvo_device_handle* h = nullptr;
  size_t count = 0;
  ruvo_audio_endpoint ep;
  int32_t rate;
  EXPECT_EQ(ruvo_context_set_interface(nullptr, "eth0"), RUVO_ERR_ARGUMENT);
  // A null name is a valid choice for the interface, whereas a null service type below is an
  // error.
  EXPECT_EQ(ruvo_context_set_interface(ctx, nullptr), RUVO_OK);
  EXPECT_EQ(ruvo_context_add_service_type(ctx, nullptr), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_context_add_service_type(nullptr, "_x._tcp.local."), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_browse_start(nullptr, &b), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_browse_start(ctx, nullptr), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_browse_wait(nullptr, 0, 0), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_browse_list(nullptr, nullptr, 0, &count), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_browse_list_services(nullptr, "t", nullptr, 0, &count), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_open(ctx, nullptr, &h), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_open(ctx, "10.0.0.1", nullptr), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_open(nullptr, "10.0.0.1", &h), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_get_sample_rate(nullptr, &rate), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_list_channels(nullptr, 0, nullptr, 0, &count), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_device_list_subscriptions(nullptr, nullptr, 0, &count), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_resolve_audio_endpoint(ctx, "d", nullptr, &ep), RUVO_ERR_ARGUMENT);
  EXPECT_EQ(ruvo_resolve_audio_endpoint(nullptr, "d", "c", &ep), RUVO_ERR_ARGUMENT);

  // Opening by address sends nothing and reads the text as "%u.%u.%u.%u".
  const struct {
    const char* text;
    int rc;
    std::uint32_t ipv4;
  } opens[] = {{"192.168.1.20", RUVO_OK, addr(192, 168, 1, 20)},
               {"192.168.1.300", RUVO_ERR_ARGUMENT, 0},
               {"10.0.0.5x", RUVO_OK, addr(10, 0, 0, 5)},
               {"  10.1.2.3", RUVO_OK, addr(10, 1, 2, 3)}};
  for (const auto& o : opens) {
    // Cleared for each text, so that after a failed open the check shows nothing was written to
    // it.
    h = nullptr;
    ASSERT_EQ(ruvo_device_open(ctx, o.text, &h), o.rc) << o.text;
    if (o.rc != RUVO_OK) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    EXPECT_EQ(h->ipv4, o.ipv4) << o.text;
    // No service was discovered for a device opened by address, so the standard port is used.
    EXPECT_EQ(h->arc_port, 4440);
    EXPECT_EQ(h->name, o.text);
    // Flows are numbered from 1, so 0 is refused as an argument.
    EXPECT_EQ(ruvo_device_get_rx_flow_endpoint(h, 0, &ep), RUVO_ERR_ARGUMENT);
    EXPECT_EQ(ruvo_device_get_rx_flow_endpoint(h, 1, nullptr), RUVO_ERR_ARGUMENT);
    EXPECT_EQ(ruvo_device_list_channels(h, 0, nullptr, 0, nullptr), RUVO_ERR_ARGUMENT);
    ruvo_device_close(h);
  }
  ruvo_context_destroy(ctx);
}

// The records are shared with callers of the C interface, so a moved field or a changed size would
// break programs built against the header. The figures for the device and service entries hold for
// pointers of eight bytes.
TEST(RuvoApi, RecordLayouts) {
  const struct {
    const char* field;
    std::size_t actual, expected;
  } cases[] = {
      {"device entry", sizeof(ruvo_device_entry), 48},
      {"device entry ipv4", offsetof(ruvo_device_entry, ipv4), 32},
      {"device entry arc_port", offsetof(ruvo_device_entry, arc_port), 36},
      {"device entry cmc_port", offsetof(ruvo_device_entry, cmc_port), 38},
      {"device entry reserved", offsetof(ruvo_device_entry, reserved), 40},
      {"service entry", sizeof(ruvo_service_entry), 40},
      {"service entry ipv4", offsetof(ruvo_service_entry, ipv4), 24},
      {"service entry port", offsetof(ruvo_service_entry, port), 28},
      {"service entry txt", offsetof(ruvo_service_entry, txt), 32},
      {"channel entry", sizeof(ruvo_channel_entry), 72},
      {"channel entry direction", offsetof(ruvo_channel_entry, direction), 4},
      {"channel entry name", offsetof(ruvo_channel_entry, name), 8},
      {"channel entry reserved", offsetof(ruvo_channel_entry, reserved), 40},
      {"subscription entry", sizeof(ruvo_subscription_entry), 116},
      {"subscription stride", sizeof(ruvo_subscription_entry[2]), 232},
      {"subscription tx_channel", offsetof(ruvo_subscription_entry, tx_channel), 2},
      {"subscription tx_device", offsetof(ruvo_subscription_entry, tx_device), 34},
      {"subscription status", offsetof(ruvo_subscription_entry, status), 66},
      {"subscription status_text", offsetof(ruvo_subscription_entry, status_text), 68},
      {"endpoint", sizeof(ruvo_audio_endpoint), 32},
      {"endpoint port", offsetof(ruvo_audio_endpoint, port), 4},
      {"endpoint kind", offsetof(ruvo_audio_endpoint, kind), 8},
      {"endpoint sample_rate", offsetof(ruvo_audio_endpoint, sample_rate), 12},
      {"endpoint bits", offsetof(ruvo_audio_endpoint, bits), 16},
      {"endpoint channel_count", offsetof(ruvo_audio_endpoint, channel_count), 20},
      {"endpoint aux_value", offsetof(ruvo_audio_endpoint, aux_value), 24},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST(RuvoBrowser, WaitForReturnsOnceEnoughDevicesArePublished) {
  mdns::browser br;  // never started: records are fed by hand
  auto publish = [&](const std::string& name, std::uint8_t last) {
    const std::string inst = name + "._netaudio-arc._udp.local";
    feed(br.state(), Message()
                         .answer(arc, 12, ptr(inst))
                         .answer(inst, 33, srv(4440, name + ".local"))
                         .answer(name + ".local", 1, a(10, 0, 0, last)));
  };
  publish("one", 1);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    publish("two", 2);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(br.wait_for(2, 5000), 2u);
  // Far below the 5000 ms allowed, so the wait was ended by the second device and not by the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  later.join();
  EXPECT_EQ(br.wait_for(1, 5000), 2u);  // already there: at once
  const auto t1 = std::chrono::steady_clock::now();
  // A count of 0 means no target: the call collects for the whole time instead of returning at
  // once, and then tells how many there are.
  EXPECT_EQ(br.wait_for(0, 300), 2u);  // 0 waits the whole time
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
  EXPECT_EQ(br.bundles_for("one").size(), 0u);
  EXPECT_EQ(br.devices().size(), 2u);
}

// A browse handle on a context whose browser is fed by hand (no socket): the list calls
// and their snapshots.
class RuvoListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
    // Adding the same type a second time succeeds but has no effect. A later test checks that the
    // list holds it once.
    ASSERT_EQ(ruvo_context_add_service_type(ctx, "_ravenna_session._sub._rtsp._tcp.local."), RUVO_OK);
    ASSERT_EQ(ruvo_context_add_service_type(ctx, "_ravenna_session._sub._rtsp._tcp.local."), RUVO_OK);
    // Made by hand instead of by ruvo_browse_start, so the listing calls work on the context's
    // browser without a socket being opened.
    b = new ruvo_browse;
    b->context = ctx;
  }
  void TearDown() override {
    // The handle points to the context, so it is stopped before the context is destroyed.
    ruvo_browse_stop(b);
    ruvo_context_destroy(ctx);
  }
  mdns::browser_impl& state() { return ctx->browser.state(); }
  void add_device(const std::string& name, std::uint8_t last) {
    const std::string inst = name + "._netaudio-arc._udp.local";
    const std::string host = name + ".local";
    feed(state(), Message().answer(arc, 12, ptr(inst)).answer(inst, 33, srv(4440, host)).answer(host, 1, a(10, 0, 0, last)));
  }
  ruvo_context* ctx = nullptr;
  ruvo_browse* b = nullptr;
};

TEST_F(RuvoListing, CallerArrayConvention) {
  // The first letter of the name becomes the last byte of the address, which lets the checks below
  // tell the devices apart: 'B' for Bravo.
  for (const char* n : {"Echo", "alpha", "Delta", "charlie", "Bravo"}) add_device(n, static_cast<std::uint8_t>(n[0]));
  // Starts at a wrong value so that the call is seen to set it. Without an array the count is the
  // number of devices there are; with one it is the number of entries written, 2 of 5 below.
  size_t count = 99;
  ASSERT_EQ(ruvo_browse_list(b, nullptr, 0, &count), RUVO_OK);
  EXPECT_EQ(count, 5u);
  ruvo_device_entry entries[3];
  // Filled with a pattern so that entries the call must not touch can be recognised, and so that
  // fields it sets to zero are seen to have been written.
  std::memset(entries, 0xAB, sizeof entries);
  ASSERT_EQ(ruvo_browse_list(b, entries, 2, &count), RUVO_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(entries[0].name, "alpha");  // ordered by device key
  EXPECT_STREQ(entries[1].name, "Bravo");
  EXPECT_STREQ(entries[1].host, "Bravo.local.");
  EXPECT_EQ(entries[1].ipv4, addr(10, 0, 0, 'B'));
  EXPECT_EQ(entries[1].arc_port, 4440);
  EXPECT_EQ(entries[1].reserved, 0u);
  EXPECT_EQ(entries[2].arc_port, 0xABAB);  // past the capacity: untouched

  // The snapshot outlives later changes of the live state until the next list.
  const char* before = entries[0].name;
  add_device("aaa", 1);
  EXPECT_STREQ(before, "alpha");
  ASSERT_EQ(ruvo_browse_list(b, entries, 3, &count), RUVO_OK);
  EXPECT_STREQ(entries[0].name, "aaa");
  EXPECT_EQ(ruvo_browse_wait(b, 6, 10), RUVO_OK);
}

TEST_F(RuvoListing, ServicesWithTxtBlocks) {
  const std::string type = "_ravenna_session._sub._rtsp._tcp.local.";
  EXPECT_EQ(state().service_types.size(), 1u);  // added once
  // Zed is announced first, yet Amp is listed first: the services come out in the order of their
  // instance names.
  feed(state(), Message()
                    .answer("_ravenna_session._sub._rtsp._tcp.local", 12, ptr("Zed._rtsp._tcp.local"))
                    .answer("_ravenna_session._sub._rtsp._tcp.local", 12, ptr("Amp._rtsp._tcp.local"))
                    .answer("Amp._rtsp._tcp.local", 16, txt({"a=1", "b="}))
                    .answer("Amp._rtsp._tcp.local", 33, srv(9010, "amp.local"))
                    .answer("amp.local", 1, a(10, 0, 0, 4)));
  size_t count = 0;
  ruvo_service_entry e[4];
  ASSERT_EQ(ruvo_browse_list_services(b, type.c_str(), e, 4, &count), RUVO_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(e[0].instance, "Amp._rtsp._tcp.local.");
  EXPECT_STREQ(e[0].type, type.c_str());
  EXPECT_STREQ(e[0].host, "amp.local.");
  EXPECT_EQ(e[0].port, 9010);
  EXPECT_EQ(e[0].ipv4, addr(10, 0, 0, 4));
  // Each pair ends in a zero byte and one more zero ends the block: "a=1" with its zero takes 4
  // bytes, "b=" with its zero 3, and the closing zero makes 8.
  EXPECT_EQ(std::string(e[0].txt, 8), std::string("a=1\0b=\0\0", 8));
  // Found by PTR, not yet resolved: empty host, no address, no port, an empty block.
  EXPECT_STREQ(e[1].instance, "Zed._rtsp._tcp.local.");
  EXPECT_STREQ(e[1].host, "");
  EXPECT_EQ(e[1].ipv4, 0u);
  EXPECT_EQ(e[1].port, 0);
  EXPECT_EQ(e[1].txt[0], '\0');
  ASSERT_EQ(ruvo_browse_list_services(b, "_other._tcp.local.", e, 4, &count), RUVO_OK);
  EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------------------------------
// Device queries against a fake device on loopback

class RuvoQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
    // Opened by address, so nothing is looked up on the network and the requests the fake device
    // records are those of the test itself.
    ASSERT_EQ(ruvo_device_open(ctx, dev.address().c_str(), &h), RUVO_OK);
  }
  void TearDown() override {
    ruvo_device_close(h);
    ruvo_context_destroy(ctx);
  }
  // Transmit channels are numbered by their place in the list, so tx[1] is channel 2. Receive
  // channels carry their number with them.
  static DeviceModel model(std::size_t tx, std::size_t rx) {
    DeviceModel m;
    for (std::size_t i = 1; i <= tx; ++i) m.tx.push_back("Out " + std::to_string(i));
    for (std::size_t i = 1; i <= rx; ++i) m.rx.push_back({static_cast<std::uint16_t>(i), "In " + std::to_string(i)});
    return m;
  }
  // Gives the opcode of each request in the order received, which shows what the library asked for
  // and how often.
  std::vector<std::uint16_t> opcodes() {
    std::vector<std::uint16_t> ops;
    for (const auto& r : dev.requests()) ops.push_back(reply::opcode(r));
    return ops;
  }

  FakeDevice dev = FakeDevice::on_loopback();
  ruvo_context* ctx = nullptr;
  ruvo_device_handle* h = nullptr;
};

TEST_F(RuvoQuery, SampleRate) {
  DeviceModel m = model(0, 0);
  m.sample_rate = 96000;
  dev.serve(m);
  int32_t rate = 0;
  ASSERT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_OK);
  EXPECT_EQ(rate, 96000);
  // Every request takes the next transaction id, from 1.
  ASSERT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_OK);
  const auto reqs = dev.requests();
  // Both requests would be equal apart from the id. The ids come from the handle and go up by one,
  // so a reply to the first can't be taken for the second's.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], wire::build_get_device_settings(1));
  EXPECT_EQ(reqs[1], wire::build_get_device_settings(2));

  // A sample rate of 0 in a reply that is otherwise well formed is reported as malformed, and the
  // caller's variable keeps the 5 it had.
  dev.set_handler([](const Bytes& r) { return std::vector<Outgoing>{{reply::device_settings(reply::transaction(r), 0)}}; });
  rate = 5;
  EXPECT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_ERR_MALFORMED);
  EXPECT_EQ(rate, 5);
}

TEST_F(RuvoQuery, TransmitChannelsArePaged) {
  DeviceModel m = model(20, 0);
  m.tx[1] = std::string(40, 'n');
  dev.serve(m);
  size_t count = 0;
  ASSERT_EQ(ruvo_device_list_channels(h, 0, nullptr, 0, &count), RUVO_OK);
  EXPECT_EQ(count, 20u);
  // The channel count is asked for first, and from it the number of pages follows: 20 channels at
  // 16 to a page need two.
  EXPECT_EQ(opcodes(), (std::vector<std::uint16_t>{0x1000, 0x2000, 0x2000}));
  EXPECT_EQ(reply::be16_at(dev.requests()[2], 12), 17);  // page 1 starts at channel 17

  std::vector<ruvo_channel_entry> e(32);
  ASSERT_EQ(ruvo_device_list_channels(h, 0, e.data(), e.size(), &count), RUVO_OK);
  ASSERT_EQ(count, 20u);
  EXPECT_EQ(e[0].number, 1);
  EXPECT_EQ(e[0].direction, 0);
  EXPECT_STREQ(e[0].name, "Out 1");
  // The name field is 32 bytes, one of which is kept for the closing zero.
  EXPECT_EQ(std::string(e[1].name), std::string(31, 'n'));  // cut to 31 bytes
  EXPECT_EQ(e[19].number, 20);
  EXPECT_EQ(e[19].zero, 0);
  EXPECT_EQ(e[19].reserved[31], 0);
}

TEST_F(RuvoQuery, ReceiveChannelsAndSubscriptions) {
  DeviceModel m = model(0, 18);
  // The list counts from 0, so rx[2] is channel 3 and rx[17] is channel 18. The second one names a
  // device but no channel.
  m.rx[2].tx_channel = "Mic L";
  m.rx[2].tx_device = "Stagebox";
  m.rx[2].status = 9;
  m.rx[17].tx_device = "Console";
  dev.serve(m);
  std::vector<ruvo_channel_entry> ch(20);
  size_t count = 0;
  // Any direction other than 0 lists the receive channels, and the value given is handed back in
  // each entry.
  ASSERT_EQ(ruvo_device_list_channels(h, 7, ch.data(), ch.size(), &count), RUVO_OK);
  ASSERT_EQ(count, 18u);
  EXPECT_EQ(ch[17].direction, 7);
  EXPECT_STREQ(ch[17].name, "In 18");

  std::vector<ruvo_subscription_entry> s(4);
  ASSERT_EQ(ruvo_device_list_subscriptions(h, s.data(), s.size(), &count), RUVO_OK);
  // Of the 18 channels, those with a source are listed. Channel 18 counts although only its device
  // is named.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(s[0].rx_channel, 3);
  EXPECT_STREQ(s[0].tx_channel, "Mic L");
  EXPECT_STREQ(s[0].tx_device, "Stagebox");
  EXPECT_EQ(s[0].status, 9);
  EXPECT_STREQ(s[0].status_text, "0x0009");
  EXPECT_EQ(s[1].rx_channel, 18);
  EXPECT_STREQ(s[1].tx_channel, "");
}

TEST_F(RuvoQuery, PagingEndsQuietlyAndRepeatsGoOnce) {
  // Page 1 of 20 channels is never answered: page 0's 16 channels, success.
  DeviceModel m = model(20, 0);
  dev.set_handler([m](const Bytes& r) {
    // Byte 12 of a page request is the first channel, so 17 is the second page.
    if (reply::opcode(r) == 0x2000 && reply::be16_at(r, 12) == 17) return std::vector<Outgoing>{};
    return FakeDevice::answer(m, r);
  });
  size_t count = 0;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ruvo_device_list_channels(h, 0, nullptr, 0, &count), RUVO_OK);
  EXPECT_EQ(count, 16u);
  // Three attempts of 500 ms each make 1500. The bound is a little lower to allow for inexact
  // timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));  // three attempts

  // Pages that repeat their channels list each channel once.
  dev.set_handler([](const Bytes& r) {
    const auto tid = reply::transaction(r);
    if (reply::opcode(r) == 0x1000) return std::vector<Outgoing>{{reply::channel_count(tid, 32, 0)}};
    std::vector<std::pair<std::uint16_t, std::string>> page;
    for (std::uint16_t n = 1; n <= 16; ++n) page.emplace_back(n, "c" + std::to_string(n));
    return std::vector<Outgoing>{{reply::tx_page(tid, page)}};
  });
  std::vector<ruvo_channel_entry> e(40);
  // The device claims 32 channels, so two pages are read, and both bring the numbers 1 to 16. The
  // list ends with 16 entries and not 32.
  ASSERT_EQ(ruvo_device_list_channels(h, 0, e.data(), e.size(), &count), RUVO_OK);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(e[2].number, 3);
}

TEST_F(RuvoQuery, ReceiveFlowEndpoint) {
  DeviceModel m = model(0, 4);
  reply::Flow f;
  f.bit_depth = 20;
  f.port = 5004;
  f.aux = 0x01020304;
  std::memcpy(f.ip, "\xEF\x45\x00\x07", 4);
  m.flows[2] = f;
  reply::Flow uni = f;
  uni.bit_depth = 16;
  std::memcpy(uni.ip, "\x0A\x00\x00\x05", 4);
  m.flows[3] = uni;
  dev.serve(m);

  ruvo_audio_endpoint e;
  // Filled with ones so that the fields which must be zero are seen to be written and not just
  // left alone.
  std::memset(&e, 0xFF, sizeof e);
  ASSERT_EQ(ruvo_device_get_rx_flow_endpoint(h, 2, &e), RUVO_OK);
  EXPECT_EQ(e.ipv4, addr(239, 69, 0, 7));
  EXPECT_EQ(e.port, 5004);
  EXPECT_EQ(e.kind, 2u);
  EXPECT_EQ(e.bits, 24u);  // 20 is not a depth we carry
  EXPECT_EQ(e.sample_rate, 48000u);
  EXPECT_EQ(e.aux_value, 0x01020304u);
  EXPECT_EQ(e.channel_count, 0);
  EXPECT_EQ(e.zero0, 0);
  EXPECT_EQ(e.zero1, 0);
  ASSERT_EQ(ruvo_device_get_rx_flow_endpoint(h, 3, &e), RUVO_OK);
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(e.bits, 16u);
  // The id is 2 because this was the second request on the handle, and the 3 is the flow asked
  // for.
  EXPECT_EQ(dev.requests().back(), wire::build_rx_flow_status_request(2, 3));

  // A short reply is "not found", a malformed one "malformed"; the endpoint stays.
  const ruvo_audio_endpoint kept = e;
  dev.set_handler([f](const Bytes& r) {
    Bytes b = reply::rx_flow(reply::transaction(r), f);
    // Byte 18 of the request holds the flow number. For flow 1 the reply is cut to 115 bytes and
    // its length field made to match, so it is too short but consistent. For the other flow the
    // low byte of the word at byte 8 is cleared.
    if (reply::be16_at(r, 18) == 1) b.resize(115), b[3] = 115;
    else b[9] = 0;
    return std::vector<Outgoing>{{b}};
  });
  EXPECT_EQ(ruvo_device_get_rx_flow_endpoint(h, 1, &e), RUVO_ERR_NOT_FOUND);
  EXPECT_EQ(ruvo_device_get_rx_flow_endpoint(h, 2, &e), RUVO_ERR_MALFORMED);
  // Compares every byte, so a failed call must not write even part of an endpoint.
  EXPECT_EQ(std::memcmp(&e, &kept, sizeof e), 0);
}

TEST_F(RuvoQuery, SilenceGivesNoReplyAfterThreeAttempts) {
  int32_t rate = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_ERR_NO_REPLY);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Three waits of 500 ms come to 1500. The lower bound leaves some room for timers, the upper one
  // for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1450));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(dev.requests().size(), 3u);  // the same request, sent three times
  const auto reqs = dev.requests();
  // A retry sends the same bytes with the same transaction id, so a reply to any of the attempts
  // will match.
  EXPECT_EQ(reqs[0], reqs[2]);
  size_t count = 0;
  EXPECT_EQ(ruvo_device_list_channels(h, 0, nullptr, 0, &count), RUVO_ERR_NO_REPLY);
}

TEST_F(RuvoQuery, WrongTransactionIdIsNoAnswer) {
  dev.set_handler([](const Bytes& r) {
    return std::vector<Outgoing>{{reply::device_settings(static_cast<std::uint16_t>(reply::transaction(r) + 1), 48000)}};
  });
  int32_t rate = 0;
  EXPECT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_ERR_NO_REPLY);
  // A reply with a foreign id is dropped and the waiting goes on, so all three attempts are used
  // up as if nothing had come.
  EXPECT_EQ(dev.requests().size(), 3u);
}

TEST_F(RuvoQuery, OnlyTheDeviceItselfMayAnswer) {
  // Another address answers first with the right id and a different value; the device's
  // own answer follows and is the one taken.
  dev.set_handler([](const Bytes& r) {
    const auto tid = reply::transaction(r);
    // The flag true sends that reply from the other address. It has the right id, so the sender's
    // address is the one thing that tells the two apart.
    return std::vector<Outgoing>{{reply::device_settings(tid, 44100), true}, {reply::device_settings(tid, 48000)}};
  });
  int32_t rate = 0;
  ASSERT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_OK);
  EXPECT_EQ(rate, 48000);
  // The wrong reply used up no attempt: the right one was taken while the first request was still
  // being waited for.
  EXPECT_EQ(dev.requests().size(), 1u);

  // Answers from the other address only: no reply at all.
  dev.set_handler([](const Bytes& r) {
    return std::vector<Outgoing>{{reply::device_settings(reply::transaction(r), 44100), true}};
  });
  EXPECT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_ERR_NO_REPLY);
  EXPECT_EQ(rate, 48000);
}

TEST_F(RuvoQuery, LateReplyOfAnEarlierAttemptIsTaken) {
  // The first request is answered only after the attempt's 500 ms are over; the reply
  // carries the same id, so the second attempt takes it.
  // The device thread can still be answering the second request when the test body returns,
  // so the counter is owned by the handler rather than by this frame.
  auto seen = std::make_shared<std::atomic<int>>(0);
  dev.set_handler([seen](const Bytes& r) {
    if ((*seen)++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::vector<Outgoing>{{reply::device_settings(reply::transaction(r), 32000)}};
  });
  int32_t rate = 0;
  // The second request goes out at 500 ms and the late reply arrives at about 600 ms, well within
  // the second attempt.
  ASSERT_EQ(ruvo_device_get_sample_rate(h, &rate), RUVO_OK);
  EXPECT_EQ(rate, 32000);
}

TEST_F(RuvoQuery, ZeroTimeoutSendsOnceAndGivesNothing) {
  dev.serve(model(0, 0));
  ruvo::arc::client c;
  // With no time to wait there are no repeats either: the request goes out once and the call
  // returns empty, although the device would have answered.
  c.timeout_ms = 0;
  const auto reply = c.exchange({dev.address(), 4440}, wire::build_get_device_settings(1), 1);
  EXPECT_FALSE(reply);
  // The call came back without waiting, so the device's thread needs a moment to receive and
  // record the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dev.requests().size(), 1u);
  c.timeout_ms = 500;
  EXPECT_FALSE(c.exchange({"not-an-address", 4440}, wire::build_get_device_settings(1), 1));
  // The same client works again after both failures, so neither leaves it unusable.
  EXPECT_TRUE(c.exchange({dev.address(), 4440}, wire::build_get_device_settings(2), 2));
}

TEST_F(RuvoQuery, MalformedChannelCount) {
  dev.set_handler([](const Bytes& r) {
    Bytes b = reply::channel_count(reply::transaction(r), 4, 4);
    // One byte short of the 24 a channel count reply needs.
    b.resize(23);
    return std::vector<Outgoing>{{b}};
  });
  size_t count = 0;
  EXPECT_EQ(ruvo_device_list_channels(h, 0, nullptr, 0, &count), RUVO_ERR_MALFORMED);
  // Listing the subscriptions asks for the channel count first as well, so it fails in the same
  // way.
  EXPECT_EQ(ruvo_device_list_subscriptions(h, nullptr, 0, &count), RUVO_ERR_MALFORMED);
}

}  // namespace
