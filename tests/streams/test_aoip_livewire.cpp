// Livewire: the advertisement reader and the query, the routing protocol's line parser and the
// entries made from both, and the routing client against peers on loopback (a full reply, no
// answer, a trickle that only the deadline or the stop flag ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket.hpp"
#include "stream_support.hpp"
#include "streams/ip/livewire.hpp"
#include "streams/ip/livewire_discovery.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

namespace lw = aoip::ip::livewire;
using aoip::ip::discovery::advert_streams;
using aoip::ip::discovery::apply_livewire_dests;
using aoip::ip::discovery::LivewireDevice;
using aoip::ip::discovery::livewire_devices;
using aoip::ip::discovery::lwrp_allowed;
using aoip::ip::discovery::Store;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Most significant byte first: be(258, 2) gives 01 02. Bits above the width are dropped by the
// cast, so a value too large for its field is cut without notice.
Bytes be(std::uint64_t v, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes tag_type(std::string_view tag, std::uint8_t type) {
  Bytes out(tag.begin(), tag.end());
  out.push_back(type);
  return out;
}
// Numeric fields: the width follows the type.
Bytes num(std::string_view tag, std::uint8_t type, std::uint64_t v) {
  // Type 1 takes four bytes, 7 one and 8 two; whatever else is passed gets eight, which suits the
  // type 9 field of the walk test. Types with a length or a count in front must be built by sized
  // or by hand.
  const int width = type == 1 ? 4 : type == 7 ? 1 : type == 8 ? 2 : 8;
  return cat({tag_type(tag, type), be(v, width)});
}
// The length goes in two bytes between type and value: str("PSNM", "Mic 1") gives the tag, 03, 00
// 05 and the five letters. A value over 65535 bytes would get a wrong length.
Bytes sized(std::string_view tag, std::uint8_t type, const Bytes& value) {
  return cat({tag_type(tag, type), be(value.size(), 2), value});
}
Bytes str(std::string_view tag, std::string_view text) { return sized(tag, 3, Bytes(text.begin(), text.end())); }
// A block: 4 bytes not read, the field count, the fields.
Bytes block(const std::vector<Bytes>& fields, std::optional<std::uint16_t> count = std::nullopt) {
  Bytes out = {'N', 'E', 'S', 'T'};
  // An explicit count replaces the true number of fields, so a test can build a block that claims
  // more fields than it holds. The fields themselves are written either way.
  out = cat({out, be(count.value_or(static_cast<std::uint16_t>(fields.size())), 2)});
  for (const auto& f : fields) out = cat({out, f});
  return out;
}
Bytes nested(std::string_view tag, const std::vector<Bytes>& fields) { return sized(tag, 6, block(fields)); }
Bytes datagram(const std::vector<Bytes>& fields, std::optional<std::uint16_t> count = std::nullopt) {
  // Sixteen bytes in front of the block. The rejection test alters byte 2 of these, so a change
  // here must keep that case in step.
  Bytes header = {0x03, 0x00, 0x02, 0x07, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  return cat({header, block(fields, count)});
}
std::uint32_t ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// NUMS says 3 although advert adds one source by default, so a row showing 3 must come from this
// field and not from counting. The spaces after the name are there to be trimmed.
Bytes terminal(std::uint32_t inip = ip("192.168.1.10")) {
  return nested("TERM", {num("INIP", 1, inip), num("HWID", 8, 0x1A), num("ADVV", 1, 2), num("NUMS", 8, 3),
                         str("ATRN", "Studio 1  ")});
}
Bytes mic(std::vector<Bytes> extra = {}) {
  std::vector<Bytes> f = {num("PSID", 1, 101), num("FSID", 1, ip("239.192.0.101")), num("FAST", 7, 4),
                          str("PSNM", "Mic 1")};
  f.insert(f.end(), extra.begin(), extra.end());
  return nested("S001", f);
}
// ADVT and TERM come first and count as fields, so the first source is the third field of the
// datagram.
Bytes advert(std::vector<Bytes> sources = {mic()}, std::uint64_t kind = 1, Bytes term = terminal()) {
  std::vector<Bytes> f = {num("ADVT", 7, kind), std::move(term)};
  f.insert(f.end(), sources.begin(), sources.end());
  return datagram(f);
}

TEST(LivewireAdvd, TheQueryCarriesItsSequenceNumber) {
  // Bytes 4 to 7 hold the sequence number, 4096 being 00 00 10 00. After the sixteen header bytes
  // comes a block like those built above: four bytes, a count of 1, then one field of type 7 with
  // the value 1.
  const Bytes first = {0x03, 0x00, 0x02, 0x07, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                       'R',  'E',  'A',  'D',  0x00, 0x01, 'A',  'D',  'V', 'D', 0x07, 0x01};
  EXPECT_EQ(lw::advd_query(4096), first);
  Bytes next = first;
  // 4097 is 0x1001, so the last byte of the number is the one byte that differs from the first
  // query.
  next[7] = 0x01;
  EXPECT_EQ(lw::advd_query(4097), next);
  // The full 32 bits are sent: the largest number shows up in the top byte as well.
  EXPECT_EQ(lw::advd_query(0xFFFFFFFF)[4], 0xFF);
}

TEST(LivewireAdvd, ASourcesAdvertisementBecomesOneEntryPerSource) {
  auto a = lw::parse_advert(advert());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->terminal_name, "Studio 1");
  EXPECT_EQ(a->terminal_address, ip("192.168.1.10"));
  ASSERT_EQ(a->sources.size(), 1u);
  // PSID is 101 and the last two octets of the group, 0.101, also make 101, so this case cannot
  // show which of the two equal numbers comes from where.
  EXPECT_EQ(a->sources[0], (lw::Source{"Mic 1", "239.192.0.101", 101, 101, 8}));

  // The time is passed in, so the 77 can be looked for in last_seen_ms without a clock.
  auto entries = advert_streams(*a, "eth0", 77);
  ASSERT_EQ(entries.size(), 1u);
  const auto& s = entries[0];
  // The terminal's address is part of the id, which keeps sources with the same number on two
  // terminals apart.
  EXPECT_EQ(s.id, "livewire:192.168.1.10:101");
  EXPECT_EQ(s.protocol, aoip::model::Protocol::livewire);
  EXPECT_EQ(s.name, "Mic 1");
  EXPECT_EQ(s.source, "192.168.1.10");
  EXPECT_EQ(s.destination, "239.192.0.101");
  EXPECT_EQ(s.port, 5004);
  EXPECT_EQ(s.nic, "eth0");
  EXPECT_EQ(s.channels, 8);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.codec, "L24 (Livewire)");
  EXPECT_EQ(s.last_seen_ms, 77u);
  // The rows are compared in order. Other tests reach them by index, 4 being Multicast, so a row
  // moved or inserted here breaks those too.
  EXPECT_EQ(s.detail, (Rows{{"Terminal", "Studio 1"},
                            {"Terminal HWID", "0x001A"},
                            {"Announced sources", "3 (advd v2)"},
                            {"Channel", "101"},
                            {"Multicast", "239.192.0.101"},
                            {"Source", "192.168.1.10"},
                            {"Discovery", "Livewire (advd multicast)"}}));
}

TEST(LivewireAdvd, MissingSourceFieldsTakeTheirDefaults) {
  // Puts the given fields into a single source block beside the usual terminal, so that what is
  // missing is missing from the source alone.
  auto only = [](std::vector<Bytes> fields) { return advert({nested("S002", std::move(fields))}); };
  struct Case {
    const char* what;
    Bytes datagram;
    const char* name;
    const char* destination;
    std::uint16_t channels;
    // Kept apart from destination because an absent address is an empty string there but a dash in
    // the detail row.
    const char* multicast_row;
  } cases[] = {
      {"no PSNM", only({num("PSID", 1, 101), num("FSID", 1, ip("239.192.0.101")), num("FAST", 7, 4)}), "src 101",
       "239.192.0.101", 8, "239.192.0.101"},
      {"no FAST", only({num("PSID", 1, 101), num("FSID", 1, ip("239.192.0.101"))}), "src 101", "239.192.0.101", 2,
       "239.192.0.101"},
      {"FAST not 4", only({num("PSID", 1, 101), num("FAST", 7, 3), str("PSNM", "x")}), "x", "", 2, "\u2014"},
      {"no FSID", only({num("PSID", 1, 101), str("PSNM", "Mic")}), "Mic", "", 2, "\u2014"},
  };
  for (const auto& c : cases) {
    auto a = lw::parse_advert(c.datagram);
    ASSERT_TRUE(a) << c.what;
    auto s = advert_streams(*a, "eth0", 0);
    ASSERT_EQ(s.size(), 1u) << c.what;
    EXPECT_EQ(s[0].name, c.name) << c.what;
    EXPECT_EQ(s[0].destination, c.destination) << c.what;
    EXPECT_EQ(s[0].channels, c.channels) << c.what;
    EXPECT_EQ(s[0].detail[4].second, c.multicast_row) << c.what;
  }
  // Without a terminal name the address stands in; without HWID, ADVV and NUMS they are 0.
  auto bare = lw::parse_advert(advert({mic()}, 1, nested("TERM", {num("INIP", 1, ip("10.0.0.7"))})));
  ASSERT_TRUE(bare);
  auto s = advert_streams(*bare, "eth0", 0);
  EXPECT_EQ(s[0].detail[0], (std::pair<std::string, std::string>{"Terminal", "10.0.0.7"}));
  EXPECT_EQ(s[0].detail[1].second, "0x0000");
  EXPECT_EQ(s[0].detail[2].second, "0 (advd v0)");
}

TEST(LivewireAdvd, DatagramsThatAreNoAdvertisementAreIgnored) {
  Bytes wrong_header = advert();
  wrong_header[2] = 3;
  Bytes short_one = advert();
  // One byte below the smallest datagram that could be read: 16 of header and 6 for the block's
  // four bytes and its count.
  short_one.resize(21);
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"shorter than 22 bytes", short_one},
      {"header byte 2 not 2", wrong_header},
      {"INIP 0", advert({mic()}, 1, nested("TERM", {num("INIP", 1, 0), str("ATRN", "x")}))},
      {"no INIP", advert({mic()}, 1, nested("TERM", {str("ATRN", "x")}))},
      {"ADVT of type 8", datagram({num("ADVT", 8, 1), terminal(), mic()})},
      {"ADVT 3", advert({mic()}, 3)},
      {"no ADVT", datagram({terminal(), mic()})},
      {"no TERM", datagram({num("ADVT", 7, 1), mic()})},
      {"TERM of type 3", datagram({num("ADVT", 7, 1), str("TERM", "abcdefgh"), mic()})},
      {"TERM shorter than 6 bytes", datagram({num("ADVT", 7, 1), sized("TERM", 6, Bytes{0, 0, 0, 0, 0}), mic()})},
      {"the query itself", lw::advd_query(4096)},
  };
  // Each case spoils one thing and must give no advertisement at all, which is different from an
  // advertisement without sources, as below.
  for (const auto& c : cases) EXPECT_FALSE(lw::parse_advert(c.datagram)) << c.what;
  // Kind 2 is an advertisement, but yields no sources.
  auto two = lw::parse_advert(advert({mic()}, 2));
  ASSERT_TRUE(two);
  // The datagram does carry a source, so the empty list comes from the kind and not from there
  // being nothing to read.
  EXPECT_FALSE(two->sources_advertisement);
  EXPECT_TRUE(two->sources.empty());
  EXPECT_TRUE(advert_streams(*two, "eth0", 0).empty());
}

TEST(LivewireAdvd, OnlySBlocksWithThreeDigitsOfType6AreSources) {
  // Each refused field fails in one way: a letter among the digits, another first letter, type 2,
  // type 3, a block of five bytes, a plain number. S999 and S100 stand behind refused ones, so
  // they also show that a refused field does not end the walk.
  std::vector<Bytes> fields = {nested("S0A1", {num("PSID", 1, 1)}), nested("X001", {num("PSID", 1, 2)}),
                               sized("S003", 2, block({num("PSID", 1, 3)})), str("S004", "abcdefgh"),
                               sized("S005", 6, Bytes{0, 0, 0, 0, 0}), nested("S999", {num("PSID", 1, 9)}),
                               num("S006", 1, 6), nested("S100", {num("PSID", 1, 100)})};
  auto a = lw::parse_advert(advert(fields));
  ASSERT_TRUE(a);
  std::vector<std::uint32_t> psids;
  // The PSIDs tell which blocks got through. S999 carries 9, so the number comes from the field
  // inside and not from the tag.
  for (const auto& s : a->sources) psids.push_back(s.psid);
  EXPECT_EQ(psids, (std::vector<std::uint32_t>{9, 100}));
}

TEST(LivewireAdvd, HostileCountsAndLengthsEndTheWalkQuietly) {
  // A count of 60000 is taken as 512: of 600 sources only the first 510 after ADVT and TERM
  // are seen.
  std::vector<Bytes> fields = {num("ADVT", 7, 1), terminal()};
  for (int i = 0; i < 600; ++i) {
    // Room for S, three digits and the closing zero; i stays below 600, so three digits are
    // enough.
    char tag[5];
    std::snprintf(tag, sizeof tag, "S%03d", i);
    fields.push_back(nested(tag, {num("PSID", 1, static_cast<std::uint64_t>(i))}));
  }
  // The count must fit in 16 bits, and 60000 does. The datagram truly holds 602 fields, so a walk
  // without the limit would find all 600 sources.
  auto many = lw::parse_advert(datagram(fields, 60000));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->sources.size(), 510u);

  // A field whose length passes the end ends the walk: the sources before it are kept.
  Bytes cut = advert({mic(), nested("S002", {num("PSID", 1, 2)})});
  // Takes three of the four bytes of the last PSID value. The length written for S002 now reaches
  // past the end of the datagram, while the first source is still whole.
  cut.resize(cut.size() - 3);
  auto a = lw::parse_advert(cut);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sources.size(), 1u);
  // So does a type of 0 or above 10, and a count that says more fields than there are.
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{11}}) {
    // 0 and 11 lie just outside the types 1 to 10. With such a type the field's extent is unknown,
    // so there is no way to find where S002 begins, and it is lost while the source before it
    // stays.
    auto b = lw::parse_advert(advert({mic(), tag_type("JUNK", bad), nested("S002", {num("PSID", 1, 2)})}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sources.size(), 1u) << int(bad);
  }
  // Three fields with a count of 9: the walk has to stop where the data ends, and what it read by
  // then still counts.
  auto over = lw::parse_advert(datagram({num("ADVT", 7, 1), terminal(), mic()}, 9));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->sources.size(), 1u);
}

TEST(LivewireAdvd, TheWalkStepsOverEveryTypeByItsExtent) {
  // Counted types carry items of 2, 4 and 8 bytes; the field after each is still found.
  Bytes b = block({cat({tag_type("AAAA", 4), be(2, 2), be(0, 4)}), cat({tag_type("BBBB", 5), be(1, 2), be(0, 4)}),
                   cat({tag_type("CCCC", 10), be(1, 2), be(0, 8)}), num("DDDD", 9, 0x0102030405060708),
                   sized("EEEE", 2, Bytes{1, 2, 3}), num("FFFF", 8, 7)});
  lw::CmsgWalk walk(b);
  std::vector<std::size_t> extents;
  while (auto item = walk.next()) extents.push_back(item->value.size());
  // Two items of 2 bytes make 4, one of 4 makes 4, one of 8 makes 8. The plain numbers DDDD and
  // FFFF have an empty value, as theirs is in number, and the sized field has its 3 bytes.
  EXPECT_EQ(extents, (std::vector<std::size_t>{4, 4, 8, 0, 3, 0}));
  EXPECT_FALSE(walk.next());  // ended, and stays so
  // The walk has already ended here, so find must search the whole block and not go on from where
  // next stopped.
  EXPECT_EQ(walk.find(lw::tag("DDDD"), 9)->number, 0x0102030405060708u);
  EXPECT_EQ(walk.find(lw::tag("FFFF"), 8)->number, 7u);
  // Tag and type must both match: FFFF is there, but as type 8.
  EXPECT_FALSE(walk.find(lw::tag("FFFF"), 1));
  // A block too short for its count has no fields.
  EXPECT_FALSE(lw::CmsgWalk(Bytes{1, 2, 3, 4, 0}).next());
}

TEST(LivewireAdvd, NamesAreCleanedToPrintableAscii) {
  struct Case {
    // A std::string and not a char pointer, so that the case with a zero byte inside keeps all its
    // 11 characters: 3, the zero and 7 more.
    std::string bytes, clean;
  } cases[] = {
      {"Studio 1  ", "Studio 1"},
      {std::string("Mic\0 hidden", 11), "Mic"},
      {"\tTab\x7F\xC3\xA9 end", "Tab end"},
      {" lead", " lead"},
      {"x \t", "x"},
      {"", ""},
  };
  // The cases fix these rules: text ends at the first zero byte, control and non-ASCII bytes are
  // dropped, white space at the end goes and a leading space stays.
  for (const auto& c : cases)
    EXPECT_EQ(lw::clean_str(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())), c.clean)
        << c.bytes;
  EXPECT_EQ(lw::ip_str(0xC0A8010A), "192.168.1.10");
  EXPECT_EQ(lw::ip_str(0), "0.0.0.0");
}

// ── the routing protocol ──

TEST(Lwrp, AttributesAreQuotedOrRunsUpToWhiteSpace) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"DST 1 NAME:\"Speaker L\" ADDR:\"239.192.0.15\"", "NAME:", "Speaker L"},
      {"DST 1 NAME:Studio ADDR:1", "NAME:", "Studio"},
      {"DST 1 NAME:\"Studio", "NAME:", "\"Studio"},
      {"DST 1 NAME:\"Studio A", "NAME:", "\"Studio"},
      {"DST 1 NAME: Studio", "NAME:", ""},
      {"DST 1 NAME:", "NAME:", ""},
      {"DST 1 NAME:\"\"", "NAME:", ""},
      {"DST 1", "NAME:", ""},
      {"DST 1 ADDR:a NAME:x ADDR:b", "ADDR:", "a"},
  };
  // A value must follow its key directly, and the first match wins. A quote that is never closed
  // counts as an ordinary character, so the value then runs to the next space with the quote still
  // in front.
  for (const auto& c : cases) EXPECT_EQ(lw::lwrp_quoted(c.line, c.key), c.value) << c.line;
}

TEST(Lwrp, DestinationLinesGiveTheRoutedStream) {
  struct Case {
    const char* line;
    std::int32_t number;
    const char* name;
    const char* address;
    const char* multicast;
    std::uint32_t channel;
  } cases[] = {
      {"DST 1 ADDR:\"239.192.0.15\" NAME:\"Speaker L\"", 1, "Speaker L", "239.192.0.15", "239.192.0.15", 15},
      {"DST 2 ADDR:\"21\"", 2, "", "21", "239.192.0.21", 21},
      {"DST 3 ADDR:\"4660\"", 3, "", "4660", "239.192.18.52", 4660},
      {"DST 4 ADDR:\"rtp://239.192.1.2:5004\"", 4, "", "rtp://239.192.1.2:5004", "239.192.1.2", 258},
      {"DST 8 ADDR:\"sip:1.2.3.4\"", 8, "", "sip:1.2.3.4", "", 0},
      {"DST 5 239.192.0.7", 5, "", "239.192.0.7", "239.192.0.7", 7},
      {"DST 6 ADDR:\"\" NAME:\"Off\"", 6, "Off", "", "", 0},
      {"DST 7", 7, "", "", "", 0},
      {"DST +9 ADDR:\"239.192.200.1\"", 9, "", "239.192.200.1", "239.192.200.1", (0x48 * 256) | 1},
      {"DST 10 ADDR:\"239.192.x.1\"", 10, "", "239.192.x.1", "", 0},
      {"DST 11 ADDR:\"a.b\"", 11, "", "a.b", "", 0},
      {"DST 12 ADDR:\"99999\"", 12, "", "99999", "239.192.6.159", 99999 & 0x7FFF},
      {"DST 13   rtp://host/x  ", 13, "", "rtp://host/x", "", 0},
  };
  for (const auto& c : cases) {
    auto d = lw::parse_dst_line(c.line);
    ASSERT_TRUE(d) << c.line;
    // The address keeps the text of the line even when no group can be made of it; the group is
    // then empty and the channel 0.
    EXPECT_EQ(*d, (lw::Dest{c.name, c.address, c.multicast, c.number, c.channel})) << c.line;
  }
  // The word is case-sensitive, must start the line and needs a space after it. The number must be
  // above 0 and fit in 32 bits, though a plus sign is accepted.
  for (const char* not_one : {"DST 0", "DST -1", "DST x", "DSTX 1", "dst 1", "DST", "DST 99999999999", " DST 1"})
    EXPECT_FALSE(lw::parse_dst_line(not_one)) << not_one;
}

TEST(Lwrp, AReplyIsReadLineByLineWithinItsBounds) {
  // Mixes both line endings, an empty line and an unknown one: none of them may stop the reading
  // before DST 2.
  auto r = lw::parse_lwrp_reply("VER LWRP:1.4 DEVN:\"Node\"\r\nDST 1 ADDR:\"21\"\r\n\r\nNOISE\nDST 2 22\nEND\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].multicast, "239.192.0.21");
  EXPECT_EQ((*r)[1].multicast, "239.192.0.22");
  // A version line without destinations is an empty list. Without a version line there is no list
  // at all, so a caller can tell a device with no outputs from a peer that does not speak the
  // protocol.
  EXPECT_EQ(lw::parse_lwrp_reply("VER \r\n"), std::vector<lw::Dest>{});
  EXPECT_FALSE(lw::parse_lwrp_reply("DST 1 ADDR:\"21\"\r\nEND\r\n"));
  EXPECT_FALSE(lw::parse_lwrp_reply(""));

  // Invalid UTF-8 is replaced, not refused.
  auto lossy = lw::parse_lwrp_reply("VER x\nDST 3 ADDR:\"23\" NAME:\"Caf\xE9\"\n");
  ASSERT_TRUE(lossy);
  // E9 would begin a three-byte sequence, but a quote follows. One replacement character stands in
  // for it and the quote still closes the name.
  EXPECT_EQ((*lossy)[0].name, "Caf\uFFFD");

  // A line longer than the bound is passed over whole; the next one still counts.
  std::string long_line = "DST 1 ADDR:\"21\" NAME:\"" + std::string(lw::kMaxLineBytes, 'x') + "\"";
  auto passed = lw::parse_lwrp_reply("VER x\n" + long_line + "\nDST 2 22\n");
  ASSERT_TRUE(passed);
  ASSERT_EQ(passed->size(), 1u);
  EXPECT_EQ((*passed)[0].number, 2);

  // One device cannot give more than kMaxDests destinations, nor have more than
  // kMaxReplyLines lines looked at.
  std::string many = "VER x\n";
  // Ten more than the bound, each line valid, so nothing but the bound can make the list shorter.
  for (std::size_t i = 1; i <= lw::kMaxDests + 10; ++i) many += "DST " + std::to_string(i) + " 5\n";
  EXPECT_EQ(lw::parse_lwrp_reply(many)->size(), lw::kMaxDests);
  std::string noise = "VER x\n";
  for (std::size_t i = 0; i < lw::kMaxReplyLines; ++i) noise += "N\n";
  // The version line and the noise use up the allowance before the DST line. The list is empty and
  // not missing, because the version was read.
  EXPECT_TRUE(lw::parse_lwrp_reply(noise + "DST 1 5\n")->empty());
}

TEST(Lwrp, DestinationsBecomeEntriesOfTheirDevice) {
  Store store;
  const std::vector<lw::Dest> dests = {*lw::parse_dst_line("DST 1 ADDR:\"239.192.0.15\" NAME:\"Speaker L\""),
                                       *lw::parse_dst_line("DST 7")};
  // True means the store gained or changed something. The terminal name is empty, so the device's
  // address takes its place in the Terminal row.
  EXPECT_TRUE(apply_livewire_dests(store, "192.168.1.10", "", "eth0", dests));
  auto routed = store.find("livewire-dst:192.168.1.10:1");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->name, "Speaker L");
  EXPECT_EQ(routed->destination, "239.192.0.15");
  EXPECT_EQ(routed->port, 5004);
  EXPECT_EQ(routed->sample_rate, 48000u);
  EXPECT_EQ(routed->channels, 0);
  EXPECT_EQ(routed->codec, "Livewire (Axia) \u00B7 Destination");
  EXPECT_EQ(routed->detail, (Rows{{"Terminal", "192.168.1.10"},
                                  {"Port", "1"},
                                  {"Channel", "15"},
                                  {"Routed source", "239.192.0.15"},
                                  {"Source", "192.168.1.10"},
                                  {"Discovery", "Livewire lwrp (TCP:93)"}}));
  auto idle = store.find("livewire-dst:192.168.1.10:7");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->name, "Port 7");
  // With nothing routed there is no stream to describe, so port and rate are 0 and the name is
  // made from the port number.
  EXPECT_EQ(idle->port, 0);
  EXPECT_EQ(idle->sample_rate, 0u);
  EXPECT_EQ(idle->detail[2].second, "\u2014");
  EXPECT_EQ(idle->detail[3].second, "\u2014");
  // The same reply again changes nothing; a terminal name is stored all the same.
  EXPECT_FALSE(apply_livewire_dests(store, "192.168.1.10", "Studio 1", "eth0", dests));
  EXPECT_EQ(store.find("livewire-dst:192.168.1.10:1")->detail[0].second, "Studio 1");
  EXPECT_FALSE(apply_livewire_dests(store, "192.168.1.10", "", "eth0", {}));
}

TEST(Lwrp, DevicesAreTheAdvertisedSourcesOfTheInterface) {
  Store store;
  auto add = [&](std::string id, std::string name, std::string source, std::string nic, Rows detail) {
    auto s = stream_test::stream(std::move(id), aoip::model::Protocol::livewire, "", std::move(nic), std::move(source));
    s.name = std::move(name);
    s.detail = std::move(detail);
    store.upsert(s);
  };
  // Terminal is the second row here on purpose: the name has to be found by its label and not by
  // its position.
  add("livewire:10.0.0.2:1", "A", "10.0.0.2", "eth0", {{"Channel", "1"}, {"Terminal", "Node 2"}});
  add("livewire:10.0.0.2:2", "B", "10.0.0.2", "eth0", {{"Terminal", "Other name"}});
  add("livewire:10.0.0.3:1", "C", "10.0.0.3", "eth0", {{"Terminal HWID", "0x0001"}});
  add("livewire:10.0.1.4:1", "D", "10.0.1.4", "eth1", {{"Terminal", "Elsewhere"}});
  add("livewire-dst:10.0.0.9:1", "0", "10.0.0.9", "eth0", {{"Terminal", "Destination"}});
  store.upsert(stream_test::stream("aes67:x", aoip::model::Protocol::aes67, "", "eth0", "10.0.0.8"));
  // Two sources at one address make one device, under the name of the first. A missing Terminal
  // row gives an empty name. The other interface, the destination entry and the other protocol are
  // left out.
  EXPECT_EQ(livewire_devices(store, "eth0"),
            (std::vector<LivewireDevice>{{"10.0.0.2", "Node 2"}, {"10.0.0.3", ""}}));
}

TEST(Lwrp, QueriesGoOnlyToHostsOnASubnetOfTheInterface) {
  // The second mask leaves four addresses: .4 is the network, .5 and .6 are hosts and .7 is the
  // broadcast address, which is why .6 is allowed below and .7 is not.
  const std::vector<net::Subnet> subnets = {{net::Ipv4{ip("10.1.1.1")}, net::Ipv4{ip("255.255.255.0")}},
                                            {net::Ipv4{ip("172.16.0.5")}, net::Ipv4{ip("255.255.255.252")}}};
  struct Case {
    const char* device;
    bool allowed;
  } cases[] = {
      {"10.1.1.2", true},   {"10.1.1.254", true}, {"10.1.1.1", true},   {"10.1.2.2", false},
      {"10.1.1.0", false},  {"10.1.1.255", false}, {"172.16.0.6", true}, {"172.16.0.7", false},
      {"8.8.8.8", false},   {"127.0.0.1", false}, {"239.192.0.1", false}, {"10.1.1", false},
      {"host.local", false}, {"", false},
  };
  // Loopback, multicast and public addresses need no rule of their own, as they lie in neither
  // subnet. The interface's own address passes, and text that is not a full dotted address is
  // refused.
  for (const auto& c : cases) EXPECT_EQ(lwrp_allowed(c.device, subnets), c.allowed) << c.device;
  EXPECT_FALSE(lwrp_allowed("10.1.1.2", {}));
  // A point-to-point /32 and a /31 have no network or broadcast address to leave out.
  EXPECT_TRUE(net::on_subnet({net::Ipv4{ip("10.9.9.9")}, net::Ipv4{0xFFFFFFFF}}, net::Ipv4{ip("10.9.9.9")}));
  // The mask pairs .8 with .9, so .9 has its one host bit set and would be taken for a broadcast
  // address under the usual rule.
  EXPECT_TRUE(net::on_subnet({net::Ipv4{ip("10.9.9.8")}, net::Ipv4{0xFFFFFFFE}}, net::Ipv4{ip("10.9.9.9")}));
}

// ── the routing client against loopback peers ──

// A TCP peer on 127.0.0.1 that accepts one connection at a time and runs `serve` on it.
class LoopbackPeer {
 public:
  // The socket listens before the constructor returns, so a test can connect at once without
  // waiting for the thread. The thread starts last because it uses the socket.
  explicit LoopbackPeer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname then tells which, and tests
    // hand it on through timeouts().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waking every 50 ms lets an idle peer notice the stop flag, as a plain accept would keep
        // the destructor waiting.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        // Counted before serve runs, so a test can see that a connection is open while the
        // exchange is still going on.
        ++accepted_;
        // Runs on the accepting thread: a further client waits in the backlog until it returns. It
        // must return soon after the flag is set, or the destructor's join hangs, and it must
        // leave closing the descriptor to this loop.
        serve(client, stop_);
        ::close(client);
      }
    });
  }
  // The order matters: the flag lets the loop end, the join waits for it, and the socket is closed
  // once no thread uses it.
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  lw::LwrpTimeouts timeouts() const {
    lw::LwrpTimeouts t;
    t.port = port_;
    return t;
  }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The client may have hung up already. MSG_NOSIGNAL turns that into an error, ignored here, where
// SIGPIPE would end the whole test program.
void write_text(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
std::string read_request(int fd) {
  std::string got;
  char chunk[256];
  // The request may come in pieces, so they are gathered until the DST line is complete. Twenty
  // rounds of at most 100 ms keep a silent client from holding the peer for more than about 2 s.
  for (int i = 0; i < 20 && got.find("DST\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}
// Keeps the connection open until the client closes it or the peer stops.
void hold(int fd, const std::atomic<bool>& stop) {
  char c;
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Data that still arrives is read and dropped; a result of 0, meaning the client closed, or an
    // error ends the wait.
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, &c, 1, 0) <= 0) return;
  }
}

// Uses the steady clock, so a change of the system time cannot upset the limits checked with it.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(LwrpClient, AskedOnceAndDoneAtTheEndOfTheReply) {
  std::mutex mutex;
  std::string request;
  LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
    {
      // The peer's thread writes the string and the test's thread reads it. The lock is released
      // before the reply goes out, so the request is complete once the client has its answer.
      std::lock_guard lock(mutex);
      request = read_request(fd);
    }
    write_text(fd, "VER LWRP:1.4 DEVN:\"Node\"\r\nDST 1 ADDR:\"239.192.0.15\" NAME:\"Speaker L\"\r\n");
    write_text(fd, "DST 2 ADDR:\"22\"\r\nEND\r\n");
    hold(fd, stop);  // a device keeps its side open: the client must not wait for the close
  });
  std::atomic<bool> running{true};
  auto t = peer.timeouts();
  t.read = 20s;  // only the END can end this exchange early
  t.deadline = 40s;
  const auto began = std::chrono::steady_clock::now();
  auto dests = lw::query_lwrp("127.0.0.1", running, t);
  // Below both the 20 s read time-out and the 40 s deadline, so neither of them can be what ended
  // the exchange.
  EXPECT_LT(since(began), 15s);
  ASSERT_TRUE(dests);
  ASSERT_EQ(dests->size(), 2u);
  EXPECT_EQ((*dests)[0].name, "Speaker L");
  EXPECT_EQ((*dests)[1].channel, 22u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(request, "VER\r\nDST\r\n");
}

TEST(LwrpClient, NoAnswerOrNoVersionGivesNoList) {
  std::atomic<bool> running{true};
  {
    // Returns right after the request, and the accept loop then closes the connection: the client
    // sees the end of the stream without a byte of reply.
    LoopbackPeer silent([](int fd, const std::atomic<bool>&) { read_request(fd); });
    EXPECT_FALSE(lw::query_lwrp("127.0.0.1", running, silent.timeouts()));
  }
  {
    LoopbackPeer no_ver([](int fd, const std::atomic<bool>&) {
      read_request(fd);
      write_text(fd, "DST 1 ADDR:\"21\"\r\nEND\r\n");
    });
    EXPECT_FALSE(lw::query_lwrp("127.0.0.1", running, no_ver.timeouts()));
  }
  // Nobody listening: refused at once.
  lw::LwrpTimeouts closed;
  closed.port = test_support::free_tcp_port();
  EXPECT_FALSE(lw::query_lwrp("127.0.0.1", running, closed));
  for (const char* bad : {"", "localhost", "127.0.0.1:93", "::1", "127.0.0.256"})
    EXPECT_FALSE(lw::query_lwrp(bad, running, closed)) << bad;
}

TEST(LwrpClient, AReplyCutByTheReadTimeOutOrTheSizeBoundIsReadAsFarAsItGoes) {
  std::atomic<bool> running{true};
  {
    // No END: the read time-out ends the exchange, the lines so far count.
    LoopbackPeer no_end([](int fd, const std::atomic<bool>& stop) {
      read_request(fd);
      write_text(fd, "VER x\r\nDST 1 21\r\n");
      hold(fd, stop);
    });
    auto t = no_end.timeouts();
    // Short, so that the wait after the last line costs little. hold keeps the connection open, so
    // a close cannot be what ends the exchange.
    t.read = 300ms;
    auto dests = lw::query_lwrp("127.0.0.1", running, t);
    ASSERT_TRUE(dests);
    EXPECT_EQ(dests->size(), 1u);
  }
  {
    // Far more than the size bound without an END: reading stops past 64 KiB.
    std::atomic<std::size_t> sent{0};
    LoopbackPeer flood([&](int fd, const std::atomic<bool>& stop) {
      read_request(fd);
      // Each line is 225 bytes long: 22 before the name, 200 of name, the closing quote and the
      // line end.
      std::string line = "DST 1 ADDR:\"21\" NAME:\"" + std::string(200, 'n') + "\"\r\n";
      std::string chunk = "VER x\r\n";
      while (chunk.size() < 8192) chunk += line;
      // The 4 MiB cap ends the flood even if the client were to read on without a bound.
      while (!stop && sent < 4 * 1024 * 1024) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // Does not block, so the loop gets back to the stop flag. After a partial send the chunk
        // starts over, which can break a line in the middle; the checks below therefore allow a
        // range and not an exact count.
        const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer is tried again; another error means the client has closed, which is
        // how this peer normally ends.
        if (n <= 0 && errno != EAGAIN) return;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    });
    auto t = flood.timeouts();
    t.read = 5s;
    t.deadline = 30s;
    auto dests = lw::query_lwrp("127.0.0.1", running, t);
    ASSERT_TRUE(dests);
    EXPECT_GT(dests->size(), 100u);
    // Dividing by 200 where a line takes 225 bytes leaves some room above what the bounded reply
    // can hold.
    EXPECT_LE(dests->size(), (lw::kMaxReplyBytes + lw::kReadBytes) / 200);
  }
}

// A peer that answers one byte every 100 ms and never ends: each read succeeds, so only the
// exchange's deadline, or the stop flag, ends the exchange.
void trickle(int fd, const std::atomic<bool>& stop) {
  read_request(fd);
  const std::string text = "VER LWRP:1.4\r\nDST 1 ADDR:\"21\"\r\n";
  // The index wraps round, so the same two lines repeat without an END. One round is 31 bytes or
  // about 3.1 s, so a deadline of 1.5 s falls within the first.
  for (std::size_t i = 0; !stop; ++i) {
    if (::send(fd, &text[i % text.size()], 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(LwrpClient, ATricklingPeerIsCutOffAtTheDeadline) {
  LoopbackPeer peer(trickle);
  std::atomic<bool> running{true};
  auto t = peer.timeouts();
  t.deadline = 1500ms;
  const auto began = std::chrono::steady_clock::now();
  (void)lw::query_lwrp("127.0.0.1", running, t);
  // Unbounded, 64 reads of a byte would take 6.4 s; the deadline ends it at 1.5 s.
  EXPECT_LT(since(began), 5s);
  // The lower limit shows that the exchange lasted until its deadline and did not fail early, with
  // 100 ms of slack for timing.
  EXPECT_GE(since(began), 1400ms);
}

TEST(LwrpClient, TheStopFlagEndsAnExchangeWithATricklingPeer) {
  LoopbackPeer peer(trickle);
  std::atomic<bool> running{true};
  // Starts as an empty list and not as nothing, so the check at the end can pass only if the query
  // itself gave no list.
  std::optional<std::vector<lw::Dest>> dests = std::vector<lw::Dest>{};
  std::chrono::milliseconds took{0};
  std::thread query([&] {
    auto t = peer.timeouts();
    // Far beyond the 3 s checked below, so the deadline cannot be taken for the effect of the
    // flag.
    t.deadline = 120s;
    dests = lw::query_lwrp("127.0.0.1", running, t);
  });
  // The flag must drop during an exchange. Dropped before the connection, it would test the way in
  // and not the reading.
  ASSERT_TRUE(test_support::wait_for([&] { return peer.accepted() > 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  running = false;
  // After the join the result can be read without a lock, as the thread that wrote it has ended.
  query.join();
  took = since(stopped);
  EXPECT_LT(took, 3s);
  // Stopping gives no list, unlike the read time-out above, where the lines received so far are
  // kept.
  EXPECT_FALSE(dests);
}

}  // namespace
