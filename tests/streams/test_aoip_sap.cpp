// Session descriptions read line by line, and SAP datagrams read into stream records.
#include <gtest/gtest.h>

#include "streams/ip/sap.hpp"
#include "streams/ip/sdp.hpp"

namespace sdp = aoip::ip::sdp;
using aoip::ip::discovery::read_sap;

namespace {

constexpr net::Ipv4 kSender{0xC0A80114};  // 192.168.1.20

// auth_words counts blocks of four bytes, so 2 puts 8 bytes between the header and the payload
// type. An empty payload_type leaves out its closing zero as well, and the description then
// follows directly.
std::vector<std::uint8_t> sap(std::string_view description, std::uint16_t hash = 0x0A3F, bool deletion = false,
                              std::uint8_t auth_words = 0, std::string_view payload_type = "application/sdp") {
  std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(0x20 | (deletion ? 0x04 : 0)), auth_words,
                                 static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash), 192, 168, 1, 20};
  d.insert(d.end(), auth_words * 4u, 0xAA);
  d.insert(d.end(), payload_type.begin(), payload_type.end());
  if (!payload_type.empty()) d.push_back(0);
  d.insert(d.end(), description.begin(), description.end());
  return d;
}

const std::string kL24 =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.20\r\ns=Studio A\r\nc=IN IP4 239.69.1.10/32\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";

// A key with nothing after it gives an empty text, while a missing line gives no value, so callers
// can tell the two apart. A lone CR ends a line too, and an indented or upper-case line does not
// match.
TEST(Sdp, FieldsTakeTheFirstMatchingLineTrimmed) {
  struct Case {
    std::string text, key;
    std::optional<std::string> expected;
  } cases[] = {
      {"v=0\ns= Studio A \ns=Second\n", "s=", "Studio A"},
      {"v=0\r\ns=CRLF\r\n", "s=", "CRLF"},
      {"v=0\rs=CR only\r", "s=", "CR only"},
      {"v=0\n s=indented\n", "s=", std::nullopt},
      {"v=0\ns=\n", "s=", ""},
      {"v=0\nS=upper\n", "s=", std::nullopt},
      {"", "s=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::field(c.text, c.key), c.expected) << c.text;
}

TEST(Sdp, ConnectionAddressIsIpv4Only) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  } cases[] = {
      {"c=IN IP4 239.69.1.10/32/2", "239.69.1.10"},
      {"c=IN IP4 239.69.1.10", "239.69.1.10"},
      {"c=IN IP4  239.69.1.10 /32", "239.69.1.10"},
      {"c=IN IP6 ff0e::1", std::nullopt},
      {"c=IN IP4 mcastgroup", std::nullopt},
      {"c=in ip4 239.69.1.10", std::nullopt},
      {"c=IN IP4 239.69.1.300", std::nullopt},
  };
  // The second c= line holds a valid address in every case; where nothing is expected, it shows
  // that an unusable first line is not passed over for a later one.
  for (const auto& c : cases)
    EXPECT_EQ(sdp::connection_addr(std::string("v=0\n") + c.line + "\nc=IN IP4 10.9.9.9\n"), c.expected) << c.line;
}

// A port must be a whole number that fits 16 bits: "5004/2" and 70000 give none, while a leading
// plus is accepted. With an rtpmap line a missing or unreadable channel count means 1, but a
// written 0 stays 0; an unreadable rate becomes 0. Without an rtpmap line there is no count at
// all.
TEST(Sdp, MediaPortChannelsCodecAndRate) {
  struct Case {
    std::string lines;
    std::optional<std::uint16_t> port, channels;
    std::optional<std::pair<std::string, std::uint32_t>> codec_rate;
  } cases[] = {
      {"m=audio 5004 RTP/AVP 96\na=rtpmap:96 L24/48000/2", 5004, 2, std::pair<std::string, std::uint32_t>{"L24", 48000}},
      {"m=audio 5004/2 RTP/AVP 96\na=rtpmap:96 L24/48000", std::nullopt, 1,
       std::pair<std::string, std::uint32_t>{"L24", 48000}},
      {"m=audio +5006 RTP/AVP 98\na=rtpmap:98 L16/44100/+8", 5006, 8, std::pair<std::string, std::uint32_t>{"L16", 44100}},
      {"m=audio 70000 RTP/AVP 96\na=rtpmap:96 L16/x/-2", std::nullopt, 1, std::pair<std::string, std::uint32_t>{"L16", 0}},
      {"m=video 5004 RTP/AVP 96\na=rtpmap:96", std::nullopt, 1, std::nullopt},
      {"m=audio 5004 RTP/AVP 96\na=rtpmap:96 /48000/0", 5004, 0, std::pair<std::string, std::uint32_t>{"", 48000}},
      {"m=audio 5004 RTP/AVP 96", 5004, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string d = "v=0\r\n" + c.lines + "\r\n";
    EXPECT_EQ(sdp::media_port(d), c.port) << c.lines;
    EXPECT_EQ(sdp::audio_channels(d), c.channels) << c.lines;
    EXPECT_EQ(sdp::rtpmap_codec_rate(d), c.codec_rate) << c.lines;
  }
  EXPECT_EQ(sdp::first_rtpmap_rest("a=rtpmap:96 L24/48000/2 \n"), "L24/48000/2 ");
}

// The group name must match as a whole word, so DUPLICATE fails, while blanks before the line or
// after the colon do no harm.
TEST(Sdp, RedundancyIsTheDupGroupOnly) {
  struct Case {
    const char* line;
    bool expected;
  } cases[] = {
      {"a=group:DUP primary secondary", true}, {"  a=group:DUP\t", true}, {"a=group: DUP x", true},
      {"a=group:DUPLICATE x", false},          {"a=group:LS 1 2", false}, {"x a=group:DUP", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::is_redundant(std::string("v=0\n") + c.line + "\n"), c.expected) << c.line;
}

// A nonzero hash gives the sender plus four hex digits. With hash 0 the key falls back to group
// and port, port 0 if there is no media line, and without a group to sender and session name. A
// nameless session is shown as AES67 and the key's part after its prefix.
TEST(Sap, StreamKeyFromHashGroupOrSession) {
  struct Case {
    std::string description;
    std::uint16_t hash;
    const char* id;
    const char* name;
  } cases[] = {
      {kL24, 0x0A3F, "aes67:192.168.1.20:0a3f", "Studio A"},
      {kL24, 0x0001, "aes67:192.168.1.20:0001", "Studio A"},
      {kL24, 0, "aes67:239.69.1.10:5004", "Studio A"},
      {"v=0\ns=Studio A\nc=IN IP4 239.69.1.10/32\n", 0, "aes67:239.69.1.10:0", "Studio A"},
      {"v=0\ns=Studio A\n", 0, "aes67:192.168.1.20/Studio A", "Studio A"},
      {"v=0\ns=\n", 0, "aes67:192.168.1.20/", "AES67 192.168.1.20/"},
      {"v=0\n", 0, "aes67:192.168.1.20/", "AES67 192.168.1.20/"},
  };
  for (const auto& c : cases) {
    auto m = read_sap(sap(c.description, c.hash), kSender, "eth0", 7);
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->info.id, c.id);
    EXPECT_EQ(m->info.name, c.name) << c.id;
  }
}

TEST(Sap, AnnouncementBecomesAFullRecord) {
  auto m = read_sap(sap(kL24, 0x0A3F, false, 2), kSender, "eth0", 1234);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->deletion);
  const auto& s = m->info;
  EXPECT_EQ(s.protocol, aoip::model::Protocol::aes67);
  EXPECT_EQ(s.source, "192.168.1.20");
  EXPECT_EQ(s.destination, "239.69.1.10");
  EXPECT_EQ(s.port, 5004);
  EXPECT_EQ(s.nic, "eth0");
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.codec, "L24 (AES67)");
  EXPECT_EQ(s.last_seen_ms, 1234u);
  EXPECT_EQ(s.sdp, kL24);
  EXPECT_FALSE(s.redundant);
  EXPECT_EQ(s.detail, (std::vector<std::pair<std::string, std::string>>{
                          {"Session", "Studio A"}, {"Multicast", "239.69.1.10"}, {"Source", "192.168.1.20"},
                          {"Discovery", "SAP / SDP"}}));
}

TEST(Sap, MissingValuesGiveTheDefaults) {
  auto m = read_sap(sap("v=0\nc=IN IP6 ff0e::1\n", 0x1234, true), kSender, "eth1", 0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->deletion);
  const auto& s = m->info;
  EXPECT_EQ(s.destination, "");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.channels, 0);
  EXPECT_EQ(s.sample_rate, 0u);
  EXPECT_EQ(s.codec, "AES67 / SDP");
  EXPECT_EQ(s.detail[0], (std::pair<std::string, std::string>{"Session", "\u2014"}));
  EXPECT_EQ(s.detail[1], (std::pair<std::string, std::string>{"Multicast", "\u2014"}));
}

TEST(Sap, DatagramsWithoutADescriptionAreIgnored) {
  auto good = sap(kL24);
  std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(good.begin(), good.begin() + 7),    // shorter than the header
      sap(kL24, 1, false, 200),                                     // authentication runs past the end...
      sap("v=", 1, false, 0, ""),                                   // fewer than 3 bytes after the header
      sap("o=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\n"),                      // no "v=0"
  };
  // 200 words promise 800 bytes of authentication data, but only 40 of them remain after the
  // 8-byte header.
  bad[1].resize(8 + 4 * 10);  // ...cut within it
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(read_sap(bad[i], kSender, "eth0", 0)) << i;
  // "v=0" inside the authentication data does not count: the search starts after it.
  auto in_auth = sap("s=x\n", 1, false, 1, "");
  in_auth[8] = 'v', in_auth[9] = '=', in_auth[10] = '0';
  EXPECT_FALSE(read_sap(in_auth, kSender, "eth0", 0));
}

TEST(Sap, IllFormedUtf8IsReplacedAndTheValuesStillRead) {
  auto m = read_sap(sap("v=0\r\ns=Caf\xE9\r\nc=IN IP4 239.1.2.3\r\nm=audio 5004 RTP/AVP 96\r\n", 0), kSender, "e", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info.name, "Caf\uFFFD");
  EXPECT_NE(m->info.sdp.find("Caf\uFFFD"), std::string::npos);
  EXPECT_EQ(m->info.id, "aes67:239.1.2.3:5004");
}

TEST(Sap, ABufferOfInvalidBytesStaysWithinTheCap) {
  std::string junk = "v=0\n";
  // Fills the receive buffer exactly: 8 bytes are kept free for the header, and no payload type is
  // written. Each 0xFF grows to three bytes when replaced, so the text becomes nearly three times
  // as long and must still fit the cap.
  junk.append(aoip::ip::discovery::kSapBufferBytes - 8 - junk.size(), '\xFF');
  auto m = read_sap(sap(junk, 1, false, 0, ""), kSender, "e", 0);
  ASSERT_TRUE(m);
  EXPECT_LE(m->info.sdp.size(), aoip::model::kMaxSdpBytes);
}

}  // namespace
