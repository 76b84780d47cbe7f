// The Control API server with real peers: python3-websockets clients on loopback (and one
// from a second network namespace) against the service started in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "remote/fake_control.hpp"
#include "remote/peer_process.hpp"
#include "remote/ws_api/ws_api.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using test_support::PeerProcess;
using ws_api::WsSettings;

namespace {

const std::string kPeer = SORVANTA_SOURCE_DIR "/tests/remote/ws_peer.py";

// The allowed senders of the process: an empty list, so this computer only; the test can
// also shut loopback out and raise the generation as a saved list would.
struct Gate {
  std::atomic<bool> refuse_loopback{false};
  remote_access::RemoteAccess access{remote_access::AllowList{}, [this](const remote_access::IpAddr& ip) {
                                       auto text = remote_access::canonical(ip);
                                       if (refuse_loopback && (text.starts_with("127.") || text == "::1")) return false;
                                       return remote_access::is_this_computer(ip);
                                     }};
  void save_list() { access.replace(remote_access::AllowList{}); }
  ws_api::Senders senders() { return ws_api::senders_of(access); }
};

ws_api::Tuning quick() {
  ws_api::Tuning t;
  t.handshake_timeout = 3s;
  return t;
}

struct Server {
  test_support::FakeControl control;
  Gate gate;
  std::uint16_t port = test_support::free_tcp_port();
  ws_api::WsApi api;
  explicit Server(ws_api::Tuning tuning = quick(), std::string token = "secret")
      : api(control, gate.senders(), tuning) {
    auto status = api.apply(settings(std::move(token)));
    EXPECT_TRUE(status.running) << status.error.value_or("");
  }
  WsSettings settings(std::string token) const { return WsSettings{true, port, std::move(token)}; }
  std::string target() const { return std::to_string(port); }
  std::vector<std::uint32_t> ids() {
    auto inner = api.running_inner();
    std::vector<std::uint32_t> out;
    if (!inner) return out;
    std::lock_guard lock(inner->clients_mutex);
    for (const auto& [id, c] : inner->clients) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool wait_for_clients(std::size_t n) {
    for (int i = 0; i < 250; ++i) {
      if (ids().size() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

PeerProcess peer() { return PeerProcess({"/usr/bin/python3", kPeer}); }

std::string msg(const std::string& name, const std::string& text) { return "msg " + name + " " + text; }

}  // namespace

TEST(WsServer, AnswersARealPeerByteForByte) {
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  p.send(R"(send a {"msgID":1,"method":"auth","token":"secret"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"auth","msgID":1,"success":true})"));
  // Three requests back to back: three replies in request order; not JSON and binary: none.
  p.send("send a hello");
  p.send("binary a");
  p.send(R"(send a {"msgID":2,"method":"get","path":"/player/time"})");
  p.send(R"(send a {"msgID":3,"method":"set","path":"/player/mute","payload":true})");
  p.send(R"(send a {"method":"ping"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"get","msgID":2,"path":"/player/time","payload":0,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"set","msgID":3,"path":"/player/mute","payload":true,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"error":{"code":1203,"message":"invalid path"},"method":"ping","msgID":null,"success":false})"));
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  EXPECT_EQ(p.ask("ping a payload-123"), "pong a");
  EXPECT_EQ(s.control.calls(), std::vector<std::string>{"set_mute true"});
  p.send(R"(send a {"method":"get","path":"/general/_activewebsockets"})");
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"method":"get","msgID":null,"path":"/general/_activewebsockets","payload":1,"success":true})"));
  EXPECT_EQ(p.ask("close a"), "bye a");
  EXPECT_TRUE(s.wait_for_clients(0));
}

TEST(WsServer, AReadOnlyServerRefusesEveryAuthAndSet) {
  test_support::ScopedCapture capture;
  Server s(quick(), "");
  EXPECT_TRUE(capture.sink().contains(fmt::format("Control API: listening on TCP {} (read-only, no token)", s.port)));
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  p.send(R"(send a {"method":"auth","token":""})");
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"error":{"code":1281,"message":"authentication failed"},"method":"auth","msgID":null,"success":false})"));
  p.send(R"(send a {"method":"set","path":"/player/loop","payload":true})");
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":null,"path":"/player/loop","success":false})"));
  p.send(R"(send a {"method":"get","path":"/general/_writable"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"get","msgID":null,"path":"/general/_writable","payload":false,"success":true})"));
}

TEST(WsServer, HoldsTenClientsAndClosesTheEleventh) {
  Server s;
  auto p = peer();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(p.ask(fmt::format("open c{} {}", i, s.target())), fmt::format("opened c{}", i));
  ASSERT_TRUE(s.wait_for_clients(10));
  EXPECT_EQ(s.ids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The eleventh completes its handshake, then gets a Close frame without a status code.
  ASSERT_EQ(p.ask("open c11 " + s.target()), "opened c11");
  EXPECT_EQ(p.ask("recv c11 5"), "closed c11 1005");
  EXPECT_EQ(p.ask("close c3"), "bye c3");
  ASSERT_TRUE(s.wait_for_clients(9));
  ASSERT_EQ(p.ask("open c12 " + s.target()), "opened c12");
  ASSERT_TRUE(s.wait_for_clients(10));
  EXPECT_EQ(s.ids().back(), 11u);  // the refused one took no id, and ids are never reused
}

TEST(WsServer, SubscribersReceiveEveryPushedChange) {
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  ASSERT_EQ(p.ask("open b " + s.target()), "opened b");
  ASSERT_EQ(p.ask("open quiet " + s.target()), "opened quiet");
  p.send(R"(send a {"method":"subscribe","path":"/player/time"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"subscribe","msgID":null,"path":"/player/time","success":true})"));
  p.send(R"(send b {"method":"subscribe","path":"/audio/mixers/0/faders/1/fader"})");
  EXPECT_EQ(p.ask("recv b 5"),
            msg("b", R"({"method":"subscribe","msgID":null,"path":"/audio/mixers/0/faders/1/fader","success":true})"));

  ws_api::Snapshot snap;
  snap.volume = 100;
  for (int i = 1; i <= 5; ++i) {
    snap.position_ms = i * 100;
    s.api.push(snap);
    EXPECT_EQ(p.ask("recv a 5"), msg("a", fmt::format(R"({{"method":"update","payload":{{"player":{{"time":{}}}}}}})", i * 100)));
    if (i == 1) {
      EXPECT_EQ(p.ask("recv b 5"), msg("b", R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":0.0}}}}}}})"));
    }
    if (i == 3) {
      EXPECT_EQ(p.ask("close b"), "bye b");  // leaves between two pushes
    }
  }
  s.api.push(snap);  // the same again: nothing
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  EXPECT_EQ(p.ask("recv quiet 0.1"), "timeout quiet");
  // A later start shows the latest values at once.
  s.api.apply(WsSettings{});
  snap.position_ms = 4242;
  s.api.push(snap);
  s.api.apply(s.settings("secret"));
  auto q = peer();
  ASSERT_EQ(q.ask("open n " + s.target()), "opened n");
  q.send(R"(send n {"method":"get","path":"/player/time"})");
  EXPECT_EQ(q.ask("recv n 5"), msg("n", R"({"method":"get","msgID":null,"path":"/player/time","payload":4242,"success":true})"));
}

TEST(WsServer, ReapplyingKeepsOrRestartsTheServer) {
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  p.send(R"(send a {"method":"auth","token":"secret"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"auth","msgID":null,"success":true})"));
  // The same settings: same connection, same authorisation.
  EXPECT_TRUE(s.api.apply(s.settings("secret")).running);
  p.send(R"(send a {"method":"set","path":"/player/loop","payload":true})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"set","msgID":null,"path":"/player/loop","payload":true,"success":true})"));
  // Another token: every connection ends, the same port is taken over, ids start again.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.api.apply(s.settings("other")).running);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 750ms);
  auto closed = p.ask("recv a 5");
  EXPECT_TRUE(closed == "closed a 1005" || closed == "closed a 1006") << closed;
  ASSERT_EQ(p.ask("open b " + s.target()), "opened b");
  ASSERT_TRUE(s.wait_for_clients(1));
  EXPECT_EQ(s.ids(), std::vector<std::uint32_t>{1});
  // Off: connections closed, no listener, no error.
  test_support::ScopedCapture capture;
  auto off = s.api.apply(WsSettings{false, s.port, "other"});
  EXPECT_FALSE(off.running);
  EXPECT_FALSE(off.error);
  closed = p.ask("recv b 5");
  EXPECT_TRUE(closed == "closed b 1005" || closed == "closed b 1006") << closed;
  EXPECT_EQ(p.ask("open c " + s.target()), "failed c");
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST(WsServer, ABusyPortFailsAfterTheRetryWindow) {
  test_support::ScopedCapture capture;
  test_support::FakeControl control;
  Gate gate;
  ws_api::WsApi api(control, gate.senders(), quick());
  std::uint16_t port = test_support::free_tcp_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto before = std::chrono::steady_clock::now();
  auto status = api.apply(WsSettings{true, port, "t"});
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 740ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, "Address already in use");
  EXPECT_EQ(api.status().error, "Address already in use");
  EXPECT_TRUE(capture.sink().contains(fmt::format("Control API: cannot listen on TCP {}: Address already in use", port)));
  ::close(holder);
  EXPECT_TRUE(api.apply(WsSettings{true, port, "t"}).running);
  EXPECT_FALSE(api.status().error);
}

TEST(WsServer, RefusedAuthIsThrottledAndFinallyClosed) {
  auto tuning = quick();
  tuning.auth_delay = 150ms;
  Server s(tuning);
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  ASSERT_EQ(p.ask("open other " + s.target()), "opened other");
  const std::string refused =
      msg("a", R"({"error":{"code":1281,"message":"authentication failed"},"method":"auth","msgID":null,"success":false})");
  for (int i = 1; i <= 3; ++i) {
    p.send(R"(send a {"method":"auth","token":"guess"})");
    EXPECT_EQ(p.ask("recv a 0.2"), refused) << i;  // the first three come at once
  }
  auto before = std::chrono::steady_clock::now();
  p.send(R"(send a {"method":"auth","token":"guess"})");
  p.send(R"(send a {"method":"get","path":"/player/time"})");
  // Meanwhile another client is served at once.
  p.send(R"(send other {"method":"get","path":"/player/time"})");
  EXPECT_EQ(p.ask("recv other 0.2"),
            msg("other", R"({"method":"get","msgID":null,"path":"/player/time","payload":0,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"), refused);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 145ms);
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"get","msgID":null,"path":"/player/time","payload":0,"success":true})"));
  // The twentieth refusal is the last: its reply, then the Close frame.
  for (int i = 5; i <= 20; ++i) {
    p.send(R"(send a {"method":"auth","token":"guess"})");
    EXPECT_EQ(p.ask("recv a 5"), refused) << i;
  }
  EXPECT_EQ(p.ask("recv a 5"), "closed a 1005");
}

TEST(WsServer, TheDefaultThrottleWaitsOneSecond) {
  Server s(ws_api::Tuning{});
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  for (int i = 1; i <= 3; ++i) {
    p.send(R"(send a {"method":"auth","token":"x"})");
    ASSERT_TRUE(p.ask("recv a 1").starts_with("msg a")) << i;
  }
  auto before = std::chrono::steady_clock::now();
  p.send(R"(send a {"method":"auth","token":"x"})");
  EXPECT_EQ(p.ask("recv a 0.8"), "timeout a");
  EXPECT_TRUE(p.ask("recv a 2").starts_with("msg a"));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 1800ms);
}

TEST(WsServer, OriginsOtherThanThisComputerAreRefused) {
  Server s;
  auto p = peer();
  EXPECT_EQ(p.ask("open evil " + s.target() + " http://evil.example"), "refused evil 403");
  EXPECT_EQ(p.ask("open far " + s.target() + " http://192.0.2.77:8080"), "refused far 403");
  EXPECT_EQ(p.ask("open null " + s.target() + " null"), "refused null 403");
  EXPECT_EQ(p.ask("open local " + s.target() + " http://localhost:5173"), "opened local");
  EXPECT_EQ(p.ask("open loop " + s.target() + " http://127.0.0.1:8000"), "opened loop");
  EXPECT_EQ(p.ask("open v6 " + s.target() + " http://[::1]:8000"), "opened v6");
  EXPECT_EQ(p.ask("open none " + s.target()), "opened none");
  EXPECT_TRUE(s.wait_for_clients(4));

  ws_api::Senders senders = s.gate.senders();
  EXPECT_FALSE(ws_api::origin_allowed("http://192.0.2.77", senders));
  s.gate.access.replace(remote_access::AllowList{{*remote_access::SenderRule::parse("192.0.2.*")}});
  EXPECT_TRUE(ws_api::origin_allowed("http://192.0.2.77", senders));
  for (const char* o : {"http://LOCALHOST", "https://127.0.0.1", "http://user@127.0.0.1:80/x", "http://[::1]"})
    EXPECT_TRUE(ws_api::origin_allowed(o, senders)) << o;
  for (const char* o : {"", "127.0.0.1", "http://", "http://[::1", "http://localhost.evil.example", "file://"})
    EXPECT_FALSE(ws_api::origin_allowed(o, senders)) << o;
}

TEST(WsServer, ASenderTakenOffTheListIsClosed) {
  test_support::ScopedCapture capture;
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  ASSERT_TRUE(s.wait_for_clients(1));
  s.gate.save_list();  // the same list saved again: everyone stays
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  s.gate.refuse_loopback = true;
  s.gate.save_list();
  EXPECT_EQ(p.ask("recv a 5"), "closed a 1005");
  EXPECT_TRUE(capture.sink().contains("Control API: 127.0.0.1 is no longer an allowed sender \u2014 connection closed"));
  // Refused at accept: the connection closes before any handshake.
  EXPECT_EQ(p.ask("open b " + s.target()), "failed b");
  EXPECT_TRUE(capture.sink().contains("Control API: refused 127.0.0.1 \u2014 not an allowed sender"));
}

TEST(WsServer, ASenderFromAnotherNetworkIsClosedBeforeTheHandshake) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  test_support::NetNamespace server_ns("wss"), client_ns("wsc");
  test_support::VethLink link(server_ns, "192.0.2.1", client_ns, "192.0.2.2");
  test_support::FakeControl control;
  Gate gate;
  std::uint16_t port = 9266;
  std::optional<ws_api::WsApi> api;
  {
    // The listeners and their threads belong to the server's namespace.
    test_support::EnterNamespace inside(server_ns);
    api.emplace(control, gate.senders(), quick());
    ASSERT_TRUE(api->apply(WsSettings{true, port, "secret"}).running);
  }
  auto prefix = client_ns.exec_prefix();
  prefix.push_back("/usr/bin/python3");
  prefix.push_back(kPeer);
  PeerProcess far(prefix);
  test_support::ScopedCapture capture;
  EXPECT_EQ(far.ask("open x 192.0.2.1:9266"), "failed x");
  EXPECT_TRUE(capture.sink().contains("Control API: refused 192.0.2.2 \u2014 not an allowed sender"));
  // From inside the server's own namespace the same address is this computer.
  auto own = server_ns.exec_prefix();
  own.push_back("/usr/bin/python3");
  own.push_back(kPeer);
  PeerProcess near(own);
  EXPECT_EQ(near.ask("open y 192.0.2.1:9266"), "opened y");
  api.reset();
}

TEST(WsServer, ServesTheNpmWsClient) {
  Server s;
  test_support::TempDir dir;
  auto log = (dir.path() / "ws.log").string();
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    ws_api::Snapshot snap;
    for (int i = 1; !done; ++i) {
      snap.position_ms = i * 99;
      s.api.push(snap);
      std::this_thread::sleep_for(50ms);
    }
  });
  int rc = test_support::run_program({"node", SORVANTA_SOURCE_DIR "/tests/remote/node/ws_client.mjs", s.target(), "secret", "3"}, log);
  done = true;
  publisher.join();
  EXPECT_EQ(rc, 0) << test_support::read_file(log);
  std::istringstream out(test_support::read_file(log));
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 9u) << test_support::read_file(log);
  EXPECT_EQ(lines[0],
            R"({"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":"w1","path":"/player/loop","success":false})");
  EXPECT_EQ(lines[1], R"({"method":"auth","msgID":"w2","success":true})");
  EXPECT_EQ(lines[2], R"({"method":"set","msgID":"w3","path":"/audio/mixers/0/faders/1/fader","payload":-6,"success":true})");
  EXPECT_EQ(lines[3], R"({"method":"get","msgID":"w4","path":"/general/_api_version","payload":"1.0.0","success":true})");
  EXPECT_EQ(lines[4], R"({"method":"subscribe","msgID":"w5","path":"/player/time","success":true})");
  // Updates at the publisher's rate, each time one higher.
  std::vector<long> times;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    if (j.is_object() && j.value("method", "") == "update") times.push_back(j["payload"]["player"]["time"].get<long>());
  }
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1] - times[0], 99);
  EXPECT_EQ(times[2] - times[1], 99);
  EXPECT_TRUE(lines.back().starts_with("closed ")) << lines.back();
  EXPECT_EQ(s.control.calls(), std::vector<std::string>{"set_volume 50"});
}
