// The RTSP client of RAVENNA discovery: the URLs it asks, the reading of a DESCRIBE response
// (tables of whole responses), and DESCRIBE against the scripted RTSP server on loopback:
// good, redirected, truncated, slow and trickling sessions, and hosts it must not ask.
#include <chrono>

#include <gtest/gtest.h>

#include "rtsp_peer.hpp"
#include "streams/ip/rtsp.hpp"
#include "support/netns.hpp"

namespace rtsp = aoip::ip::rtsp;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Works from the pure parts outward: building URLs and requests, reading whole responses, the
// reader that decides after a chunk whether to go on, and last describe against a server on
// loopback. The reader is fed in one piece, in equal chunks and byte by byte, since a response may
// arrive in pieces of any size. In the server tests the fixture picks a port, serve must start the
// peer before describe is called, and the peer's log of requests shows which URLs were asked and
// in what order.
TEST(RtspUrls, NamesAreEncodedForThePathAndAskedByNameFirst) {
  EXPECT_EQ(rtsp::describe_urls("192.168.1.30", 554, "Mic 1/2"),
            (std::array<std::string, 2>{"rtsp://192.168.1.30:554/by-name/Mic%201%2F2",
                                        "rtsp://192.168.1.30:554/Mic%201%2F2"}));
  EXPECT_EQ(rtsp::encode_path("Caf\xc3\xa9 A-b_c.d~e"), "Caf%C3%A9%20A-b_c.d~e");
  EXPECT_EQ(rtsp::encode_path("%?#"), "%25%3F%23");
  EXPECT_EQ(rtsp::describe_request("rtsp://h:1/x"),
            "DESCRIBE rtsp://h:1/x RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: DoRI-Rivevuzez\r\n\r\n");
}

// Ends without a line break because the reader strips trailing blank lines, so this text can be
// compared directly with what it returns.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Stage A\r\nc=IN IP4 239.69.1.2/32\r\nt=0 0\r\n"
                         "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8";

// Each line in extra must bring its own CRLF; the last CRLF added here is the empty line that ends
// the header, also when extra is empty.
std::string ok_header(const std::string& extra) { return "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + extra + "\r\n"; }

TEST(RtspResponse, WholeResponsesGiveTheirDescriptionOrTheirError) {
  struct Case {
    const char* what;
    std::string response;
    std::expected<std::string, std::string> want;
  };
  const std::string length = "Content-Length: " + std::to_string(kSdp.size()) + "\r\n";
  // The refusal carries a full description in its body and still gives an error: the trimmed
  // status line after the word RTSP. Without an empty line there is no header to skip, and the
  // stray 0xFF comes back as EF BF BD.
  const Case cases[] = {
      {"with a content length", ok_header(length) + kSdp, kSdp},
      {"text before v=0 dropped, trailing blank lines removed", ok_header("") + "junk\r\n" + kSdp + "\r\n\r\n \r\n",
       kSdp},
      {"a refusal", "RTSP/1.0 404 Not Found \r\nCSeq: 1\r\n\r\n" + kSdp,
       std::unexpected(std::string("RTSP RTSP/1.0 404 Not Found"))},
      {"no description", ok_header("") + "o=- nothing", std::unexpected(std::string("no SDP in RTSP response"))},
      {"no header end: the whole text is the body", kSdp, kSdp},
      {"nothing at all", "", std::unexpected(std::string("no SDP in RTSP response"))},
      {"invalid UTF-8 replaced", ok_header("") + "v=0\r\ns=\xff\r\n", std::string("v=0\r\ns=\xef\xbf\xbd")},
  };
  for (const auto& c : cases) EXPECT_EQ(rtsp::read_response(c.response), c.want) << c.what;
}

// Whether the reader stops reading after the response, fed in one piece.
rtsp::ResponseReader::Next fed(const std::string& response) { return rtsp::ResponseReader().feed(response); }

TEST(RtspResponse, TheContentLengthEndsReadingOnceTheBodyIsIn) {
  using Next = rtsp::ResponseReader::Next;
  const std::string body(300, 'x');
  struct Case {
    const char* what;
    std::string response;
    Next want;
  };
  // With two lengths, 300 then 10, the body is cut to 200 bytes: enough for 10 but not for 300, so
  // read_on shows that the first number counts. A length above the limit leaves the reader without
  // a known end.
  const Case cases[] = {
      {"300 bytes of 300", ok_header("Content-Length: 300\r\n") + body, Next::done},
      {"299 bytes of 300", ok_header("Content-Length: 300\r\n") + body.substr(1), Next::read_on},
      {"mixed case, blanks around", ok_header("  cOnTeNt-LeNgTh:   +300  \r\n") + body, Next::done},
      {"a value that is no number gives way to a later one", ok_header("Content-Length: lots\r\nContent-Length: 300\r\n") + body,
       Next::done},
      {"the first number decides", ok_header("Content-Length: 300\r\nContent-Length: 10\r\n") + body.substr(100),
       Next::read_on},
      {"above the limit counts as none", ok_header("Content-Length: 300000\r\n") + body, Next::read_on},
      {"digits beyond 64 bits count as none", ok_header("Content-Length: 99999999999999999999999\r\n") + body,
       Next::read_on},
      {"no content length", ok_header("") + body, Next::read_on},
      {"a refusal", "RTSP/1.0 451 Nope\r\n\r\n", Next::failed},
  };
  for (const auto& c : cases) EXPECT_EQ(fed(c.response), c.want) << c.what;

  // Without a known length, reading ends after the chunk that takes the buffer past the limit.
  rtsp::ResponseReader reader;
  ASSERT_EQ(reader.feed(ok_header("Content-Length: 300000\r\n")), Next::read_on);
  const std::string chunk(rtsp::kReadChunk, 'y');
  int reads = 0;
  while (reader.feed(chunk) == Next::read_on) ASSERT_LT(++reads, 100);
  EXPECT_GT(reader.size(), rtsp::kMaxResponseBytes);
  EXPECT_LE(reader.size(), rtsp::kMaxResponseBytes + rtsp::kReadChunk);
}

TEST(RtspResponse, TheHeaderEndIsFoundAcrossChunks) {
  rtsp::ResponseReader reader;
  const std::string response = ok_header("Content-Length: " + std::to_string(kSdp.size()) + "\r\n") + kSdp;
  rtsp::ResponseReader::Next next = rtsp::ResponseReader::Next::read_on;
  // Single bytes spread the empty line that ends the header over several calls, so the reader must
  // match it against what it has kept from earlier ones.
  for (char c : response) next = reader.feed(std::string(1, c));
  EXPECT_EQ(next, rtsp::ResponseReader::Next::done);
  EXPECT_EQ(reader.finish(), kSdp);
}

// ── DESCRIBE against the scripted server on loopback ──

const rtsp::Subnet kLoopback{net::Ipv4{0x7F000000}, net::Ipv4{0xFF000000}};

// The port is known before the server runs, so a test can build the expected URLs from it; peer
// stays null until serve is called.
struct Describe : ::testing::Test {
  std::uint16_t port = test_support::free_tcp_port();
  std::unique_ptr<stream_test::RtspPeer> peer;
  // Maps each session name to its mode and description. A failed ASSERT_TRUE leaves only this
  // function; the test that called it goes on.
  void serve(const json& sessions) {
    peer = std::make_unique<stream_test::RtspPeer>(nullptr, "127.0.0.1", port, sessions);
    ASSERT_TRUE(peer->ready()) << peer->log();
  }
  static json session(const char* mode, const std::string& sdp = kSdp) { return {{"mode", mode}, {"sdp", sdp}}; }
};

TEST_F(Describe, AGoodSessionAnswersAtOnceThoughTheServerKeepsTheConnection) {
  serve({{"Stage A", session("good")}});
  // The reads would wait for a minute: the content length must end them.
  const rtsp::Timeouts patient{1500ms, 60s, 90s};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Stage A", kLoopback, patient), kSdp);
  // 30 s is half the read time-out, so passing means that no read ran into it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(peer->requests(),
            (std::vector<std::string>{"DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                                      "/by-name/Stage%20A RTSP/1.0"}));
}

TEST_F(Describe, TheSecondUrlAnswersWhenTheFirstIsRefused) {
  serve({{"Mic 1/2", session("redirected")}});
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Mic 1/2", kLoopback), kSdp);
  const std::string base = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(peer->requests(), (std::vector<std::string>{base + "/by-name/Mic%201%2F2 RTSP/1.0",
                                                        base + "/Mic%201%2F2 RTSP/1.0"}));
  // Neither URL knows it: the second refusal is the answer.
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Nobody", kLoopback),
            std::unexpected(std::string("RTSP RTSP/1.0 404 Not Found")));
}

TEST_F(Describe, CutAndLengthlessResponsesAreStillSearched) {
  // kSdp is 120 bytes and the comment line adds 412, so half of the 532 is 266 and the cut falls
  // among the z's. The part kept ends in a letter, and trimming takes nothing from it.
  const std::string long_sdp = kSdp + "\r\na=comment:" + std::string(400, 'z');
  serve({{"Cut", session("truncated", long_sdp)}, {"Open", session("no_length")}});
  auto cut = rtsp::describe("127.0.0.1", port, "Cut", kLoopback);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, long_sdp.substr(0, long_sdp.size() / 2));
  // Without a length the read time-out ends the response.
  const rtsp::Timeouts quick{1500ms, 300ms, 5s};
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Open", kLoopback, quick), kSdp);
}

TEST_F(Describe, SlowAndTricklingServersCostNoMoreThanTheAttemptDeadline) {
  serve({{"Mute", session("slow")}, {"Drip", session("trickle")}});
  // A read may wait 400 ms, twice the gap between trickled bytes, so for the trickling server only
  // the 1500 ms limit of the attempt can end the exchange.
  const rtsp::Timeouts t{1500ms, 400ms, 1500ms};
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Mute", kLoopback, t),
            std::unexpected(std::string("no SDP in RTSP response")));
  // A byte every 0.2 s never lets a read time out; the attempt's deadline ends it (twice).
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Drip", kLoopback, t),
            std::unexpected(std::string("no SDP in RTSP response")));
  // Two URLs at 1.5 s each make about 3 s; the rest is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
}

TEST_F(Describe, OnlyAddressesOnTheInterfacesSubnetAreAsked) {
  serve({{"Stage A", session("good")}});
  const rtsp::Subnet lan{net::Ipv4{0x0A000001}, net::Ipv4{0xFFFFFF00}};
  EXPECT_EQ(rtsp::describe("127.0.0.1", port, "Stage A", lan),
            std::unexpected(std::string("refused: 127.0.0.1 is outside the interface's subnet 10.0.0.0/24")));
  EXPECT_EQ(rtsp::describe("localhost", port, "Stage A", kLoopback),
            std::unexpected(std::string("refused: localhost is not an IPv4 address")));
  // The server was up and able to answer, so an empty log shows that both refusals came before any
  // request was sent.
  EXPECT_TRUE(peer->requests().empty());
  // A port where nobody listens: the system's reason.
  EXPECT_EQ(rtsp::describe("127.0.0.1", test_support::free_tcp_port(), "Stage A", kLoopback),
            std::unexpected(std::string("Connection refused")));
}

}  // namespace
