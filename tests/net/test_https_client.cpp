// The HTTPS client against a local stand-in server with a throw-away CA.

#include <gtest/gtest.h>

#include "net/https_client.hpp"
#include "support/https_standin.hpp"
#include "support/support.hpp"

using https_client::ErrorKind;
using namespace std::chrono_literals;

namespace {

class HttpsClient : public ::testing::Test {
 protected:
  test_support::HttpsStandin server;
  https_client::Agent agent{https_client::Options{5s, 3, server.ca_file()}};
  std::string url(std::string_view path) { return server.base() + std::string(path); }
};

TEST_F(HttpsClient, StatusesAreReplies) {
  server.routes({{"/ok", {{{"status", 200}, {"body", "hello"}}}}, {"/gone", {{{"status", 410}, {"body", "gone"}}}}});
  auto ok = agent.get(url("/ok"), 100, {"Accept: */*", "User-Agent: test/1"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  auto gone = agent.get(url("/gone"), 100);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, "gone");
  auto seen = server.requests("/ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "test/1");
}

TEST_F(HttpsClient, BodyLimit) {
  server.routes({{"/exact", {{{"status", 200}, {"body_size", 1000}}}},
                 {"/length", {{{"status", 200}, {"body_size", 1001}}}},
                 {"/stream", {{{"status", 200}, {"body_size", 200000}, {"no_length", true}}}}});
  auto exact = agent.get(url("/exact"), 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  // Refused by its Content-Length, and while reading a body without one.
  for (const char* path : {"/length", "/stream"}) {
    auto big = agent.get(url(path), 1000);
    ASSERT_FALSE(big) << path;
    EXPECT_EQ(big.error().kind, ErrorKind::too_big) << path;
  }
}

TEST_F(HttpsClient, OnlyHttpsAddresses) {
  for (const char* bad : {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "", "//x/y"}) {
    auto r = agent.get(bad, 100);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::bad_address) << bad;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClient, Redirects) {
  server.routes({{"/a", {{{"status", 302}, {"location", "/b"}}}},
                 {"/b", {{{"status", 200}, {"body", "b"}}}},
                 {"/plain", {{{"status", 301}, {"location", "http://127.0.0.1:9/"}}}},
                 {"/file", {{{"status", 301}, {"location", "file:///etc/passwd"}}}},
                 {"/loop", {{{"status", 302}, {"location", "/loop"}}}}});
  auto followed = agent.get(url("/a"), 100);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "b");
  for (const char* path : {"/plain", "/file"}) {
    auto refused = agent.get(url(path), 100);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, ErrorKind::bad_address) << path;
  }
  auto loop = agent.get(url("/loop"), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, ErrorKind::network);
  EXPECT_EQ(server.requests("/loop").size(), 4u);  // the first and three redirects
}

TEST_F(HttpsClient, TimeLimitAndRefusedConnections) {
  server.routes({{"/slow", {{{"status", 200}, {"body", "late"}, {"delay", 2}}}}});
  https_client::Agent quick{https_client::Options{300ms, 3, server.ca_file()}};
  auto slow = quick.get(url("/slow"), 100);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::network);
  EXPECT_FALSE(slow.error().message.empty());

  auto refused = agent.get("https://127.0.0.1:1/", 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
}

// The abort test is asked while the server has not answered yet, not only between requests.
TEST_F(HttpsClient, AbortEndsATransferThatWaits) {
  server.routes({{"/slow", {{{"status", 200}, {"body", "late"}, {"delay", 10}}}}});
  const auto start = std::chrono::steady_clock::now();
  const std::function<bool()> abort = [&] { return std::chrono::steady_clock::now() - start > 300ms; };
  auto r = agent.get(url("/slow"), 100, {}, abort);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::aborted);
  EXPECT_LT(took, 2500ms);  // asked about once a second while nothing arrives

  // A per-request time limit replaces the agent's own.
  auto limited = agent.get(url("/slow"), 100, {}, {}, 300ms);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::network);
}

TEST_F(HttpsClient, CertificatesAreChecked) {
  server.routes({{"/ok", {{{"status", 200}, {"body", "hello"}}}}});
  // The system's roots do not know the test CA.
  https_client::Agent system_roots{https_client::Options{5s, 3, std::nullopt}};
  auto untrusted = system_roots.get(url("/ok"), 100);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::network);
  EXPECT_TRUE(server.requests().empty());  // refused during the handshake
}

}  // namespace
