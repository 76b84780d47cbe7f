// A web page of another origin in the real browser cannot reach a Control API that has no
// token (where every connection could read without authorising), while the same page from
// this computer can.
#include <gtest/gtest.h>

#include "remote/fake_control.hpp"
#include "remote/ws_api/ws_api.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

TEST(WsBrowser, APageOfAnotherOriginIsRefused) {
  test_support::FakeControl control;
  ws_api::Senders senders;
  senders.permits = senders.admit = [](const boost::asio::ip::address& ip) { return ip.is_loopback(); };
  ws_api::WsApi api(control, senders);
  std::uint16_t port = test_support::free_tcp_port();
  ASSERT_TRUE(api.apply({true, port, ""}).running);
  test_support::TempDir dir;
  auto log = (dir.path() / "page.log").string();
  int rc = test_support::run_program({"node", SORVANTA_SOURCE_DIR "/tests/remote/node/origin_page.mjs", std::to_string(port),
                                      SORVANTA_SOURCE_DIR "/ui"},
                                     log);
  auto out = test_support::read_file(log);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("evil.example closed 1006"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(127.0.0.1 reply {"method":"get","msgID":1,"path":"/general/_api_version","payload":"1.0.0","success":true})"),
            std::string::npos)
      << out;
}
