// The Control API server with real peers: python3-websockets clients on loopback (and one
// from a second network namespace) against the service started in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

// The macro has to be a string literal, as it is joined to the path by placing the two side by
// side.
const std::string kPeer = SORVANTA_SOURCE_DIR "/tests/remote/ws_peer.py";

// The allowed senders of the process: an empty list, so this computer only; the test can
// also shut loopback out and raise the generation as a saved list would.
struct Gate {
  // Atomic because the test sets it while the server may be reading it from another thread.
  std::atomic<bool> refuse_loopback{false};
  // The function keeps a pointer to this Gate, so a Gate must stay where it was made; the atomic
  // member already rules out copying and moving.
  remote_access::RemoteAccess access{remote_access::AllowList{}, [this](const remote_access::IpAddr& ip) {
                                       auto text = remote_access::canonical(ip);
                                       if (refuse_loopback && (text.starts_with("127.") || text == "::1")) return false;
                                       return remote_access::is_this_computer(ip);
                                     }};
  // The new list equals the old one, but replace() raises the generation all the same, and that is
  // the signal on which connected senders are judged again.
  void save_list() { access.replace(remote_access::AllowList{}); }
  ws_api::Senders senders() { return ws_api::senders_of(access); }
};

// The base that tests start from and then change. The handshake limit is set here so that a
// half-open connection ends within a test's patience.
ws_api::Tuning quick() {
  ws_api::Tuning t;
  t.handshake_timeout = 3s;
  return t;
}

// A running server with its fake player. The order of the members matters: api is built with
// control and gate.senders(), so both come before it and are destroyed after it. Each server takes
// its own free port.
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
  // The ids of the connected clients in rising order, or none while the server is off. The local
  // pointer keeps the running state alive during the look, and the mutex is needed because
  // connections come and go on other threads.
  std::vector<std::uint32_t> ids() {
    auto inner = api.running_inner();
    std::vector<std::uint32_t> out;
    if (!inner) return out;
    std::lock_guard lock(inner->clients_mutex);
    for (const auto& [id, c] : inner->clients) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Polls up to 250 times with 10 ms between, about 2.5 seconds. A peer can report its connection
  // open or closed before the server has updated its table, so a single look at ids() would be a
  // race.
  bool wait_for_clients(std::size_t n) {
    for (int i = 0; i < 250; ++i) {
      if (ids().size() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A process with connections named by the test. "open", "recv", "ping" and "close" return a line
// and go through ask(); "send" and "binary" return none and go through send(). Asking after one of
// those would take the wrong line or wait in vain.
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
  // A binary message is passed over like the text that is not JSON; the connection stays open and
  // later requests are still answered.
  p.send("binary a");
  p.send(R"(send a {"msgID":2,"method":"get","path":"/player/time"})");
  p.send(R"(send a {"msgID":3,"method":"set","path":"/player/mute","payload":true})");
  p.send(R"(send a {"method":"ping"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"get","msgID":2,"path":"/player/time","payload":0,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"set","msgID":3,"path":"/player/mute","payload":true,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"error":{"code":1203,"message":"invalid path"},"method":"ping","msgID":null,"success":false})"));
  // Nothing may be left over: a late reply to "hello" or to the binary message would show up here.
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  EXPECT_EQ(p.ask("ping a payload-123"), "pong a");
  EXPECT_EQ(s.control.calls(), std::vector<std::string>{"set_mute true"});
  // The asking client counts itself, hence 1.
  p.send(R"(send a {"method":"get","path":"/general/_activewebsockets"})");
  EXPECT_EQ(p.ask("recv a 5"),
            msg("a", R"({"method":"get","msgID":null,"path":"/general/_activewebsockets","payload":1,"success":true})"));
  EXPECT_EQ(p.ask("close a"), "bye a");
  EXPECT_TRUE(s.wait_for_clients(0));
}

TEST(WsServer, AReadOnlyServerRefusesEveryAuthAndSet) {
  // Made before the server, because the line about listening is logged while the constructor
  // applies the settings.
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
  // A client can read in advance that writing is impossible, without trying a set.
  p.send(R"(send a {"method":"get","path":"/general/_writable"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"get","msgID":null,"path":"/general/_writable","payload":false,"success":true})"));
}

TEST(WsServer, HoldsTenClientsAndClosesTheEleventh) {
  Server s;
  auto p = peer();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(p.ask(fmt::format("open c{} {}", i, s.target())), fmt::format("opened c{}", i));
  // Waiting first makes sure that all ten are registered; otherwise the eleventh could slip in
  // under the limit.
  ASSERT_TRUE(s.wait_for_clients(10));
  EXPECT_EQ(s.ids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The eleventh completes its handshake, then gets a Close frame without a status code.
  ASSERT_EQ(p.ask("open c11 " + s.target()), "opened c11");
  // 1005 is what a client reports when the Close frame carried no status code.
  EXPECT_EQ(p.ask("recv c11 5"), "closed c11 1005");
  // Closing c3 frees a place but not its number: c12 becomes 11, neither 3 nor 12.
  EXPECT_EQ(p.ask("close c3"), "bye c3");
  ASSERT_TRUE(s.wait_for_clients(9));
  ASSERT_EQ(p.ask("open c12 " + s.target()), "opened c12");
  ASSERT_TRUE(s.wait_for_clients(10));
  EXPECT_EQ(s.ids().back(), 11u);  // the refused one took no id, and ids are never reused
}

// Client a follows the time, b the fader, and quiet subscribes to nothing. Each push is a whole
// snapshot, yet a client is sent only what changed under its own paths.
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
  // Volume 100 appears as fader 0.0 and differs from the starting value, so the first push gives b
  // its update. It stays the same in later pushes, which change the time alone.
  snap.volume = 100;
  for (int i = 1; i <= 5; ++i) {
    snap.position_ms = i * 100;
    s.api.push(snap);
    EXPECT_EQ(p.ask("recv a 5"), msg("a", fmt::format(R"({{"method":"update","payload":{{"player":{{"time":{}}}}}}})", i * 100)));
    if (i == 1) {
      EXPECT_EQ(p.ask("recv b 5"), msg("b", R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":0.0}}}}}}})"));
    }
    if (i == 3) {
      // The pushes after this one must pass over the client that left and still reach a.
      EXPECT_EQ(p.ask("close b"), "bye b");  // leaves between two pushes
    }
  }
  s.api.push(snap);  // the same again: nothing
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  EXPECT_EQ(p.ask("recv quiet 0.1"), "timeout quiet");
  // A later start shows the latest values at once.
  s.api.apply(WsSettings{});
  snap.position_ms = 4242;
  // Pushed while the server is off. The value has to be kept, because the next start is expected
  // to answer with 4242 before any new push.
  s.api.push(snap);
  s.api.apply(s.settings("secret"));
  auto q = peer();
  ASSERT_EQ(q.ask("open n " + s.target()), "opened n");
  q.send(R"(send n {"method":"get","path":"/player/time"})");
  EXPECT_EQ(q.ask("recv n 5"), msg("n", R"({"method":"get","msgID":null,"path":"/player/time","payload":4242,"success":true})"));
}

// Applying equal settings must leave everything alone, and applying a changed token must restart.
// Both cases go through the same apply(), so it has to compare the new settings with the running
// ones.
TEST(WsServer, ReapplyingKeepsOrRestartsTheServer) {
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  p.send(R"(send a {"method":"auth","token":"secret"})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"auth","msgID":null,"success":true})"));
  // The same settings: same connection, same authorisation.
  EXPECT_TRUE(s.api.apply(s.settings("secret")).running);
  // Sent without a new auth, so its success shows that the connection kept its authorisation.
  p.send(R"(send a {"method":"set","path":"/player/loop","payload":true})");
  EXPECT_EQ(p.ask("recv a 5"), msg("a", R"({"method":"set","msgID":null,"path":"/player/loop","payload":true,"success":true})"));
  // Another token: every connection ends, the same port is taken over, ids start again.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.api.apply(s.settings("other")).running);
  // The old listener must be closed before the new one binds. If it still held the port, the start
  // would spend the retry window measured in the busy-port test, which is about 750 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 750ms);
  auto closed = p.ask("recv a 5");
  // 1005 is a Close frame without a code, 1006 a connection that ended without one. A restart may
  // cut the connection before the frame arrives, so both are accepted.
  EXPECT_TRUE(closed == "closed a 1005" || closed == "closed a 1006") << closed;
  ASSERT_EQ(p.ask("open b " + s.target()), "opened b");
  ASSERT_TRUE(s.wait_for_clients(1));
  EXPECT_EQ(s.ids(), std::vector<std::uint32_t>{1});
  // Off: connections closed, no listener, no error.
  test_support::ScopedCapture capture;
  // Switching off is a normal state: no error in the status and nothing logged. The capture was
  // made after the restart, so it holds the lines of this step alone.
  auto off = s.api.apply(WsSettings{false, s.port, "other"});
  EXPECT_FALSE(off.running);
  EXPECT_FALSE(off.error);
  closed = p.ask("recv b 5");
  EXPECT_TRUE(closed == "closed b 1005" || closed == "closed b 1006") << closed;
  EXPECT_EQ(p.ask("open c " + s.target()), "failed c");
  EXPECT_TRUE(capture.sink().lines().empty());
}

// Another socket holds the port, so binding fails until it is closed. The server keeps trying for
// a while, then gives the reason in the returned status, in status() and in the log.
TEST(WsServer, ABusyPortFailsAfterTheRetryWindow) {
  test_support::ScopedCapture capture;
  test_support::FakeControl control;
  Gate gate;
  ws_api::WsApi api(control, gate.senders(), quick());
  std::uint16_t port = test_support::free_tcp_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address stays zero, which means all IPv4 interfaces, so the port is taken whichever of
  // them the server wants.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto before = std::chrono::steady_clock::now();
  auto status = api.apply(WsSettings{true, port, "t"});
  auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows that the start was really retried; the upper one that it gives up and
  // does not hang.
  EXPECT_GE(took, 740ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, "Address already in use");
  EXPECT_EQ(api.status().error, "Address already in use");
  EXPECT_TRUE(capture.sink().contains(fmt::format("Control API: cannot listen on TCP {}: Address already in use", port)));
  ::close(holder);
  // With the port free again the same settings start the server, and the old error must be gone
  // from the status.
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
  // Sent behind the delayed refusal. It has to wait its turn, because replies to one connection
  // keep the order of its requests.
  p.send(R"(send a {"method":"get","path":"/player/time"})");
  // Meanwhile another client is served at once.
  p.send(R"(send other {"method":"get","path":"/player/time"})");
  // The delay must not block a thread that also serves others; this answer is due while a is still
  // waiting.
  EXPECT_EQ(p.ask("recv other 0.2"),
            msg("other", R"({"method":"get","msgID":null,"path":"/player/time","payload":0,"success":true})"));
  EXPECT_EQ(p.ask("recv a 5"), refused);
  // The delay is 150 ms; five are allowed for timer inaccuracy.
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

// Browsers send an Origin header with a WebSocket upgrade. Without a token it is the one thing
// that tells a foreign page from a program, so it is checked before the upgrade and refused with
// 403.
TEST(WsServer, WithoutATokenOnlyPagesOfThisComputerOrItsOwnHostGetIn) {
  Server s(quick(), "");
  auto p = peer();
  EXPECT_EQ(p.ask("open evil " + s.target() + " http://evil.example"), "refused evil 403");
  EXPECT_EQ(p.ask("open far " + s.target() + " http://192.0.2.77:8080"), "refused far 403");
  EXPECT_EQ(p.ask("open null " + s.target() + " null"), "refused null 403");
  EXPECT_EQ(p.ask("open local " + s.target() + " http://localhost:5173"), "opened local");
  EXPECT_EQ(p.ask("open loop " + s.target() + " http://127.0.0.1:8000"), "opened loop");
  EXPECT_EQ(p.ask("open v6 " + s.target() + " http://[::1]:8000"), "opened v6");
  // No Origin header at all: the client does not claim to be a page, and the sender check has
  // already admitted it.
  EXPECT_EQ(p.ask("open none " + s.target()), "opened none");
  // Local, loop, v6 and none are in; the three refused ones must not appear in the table.
  EXPECT_TRUE(s.wait_for_clients(4));

  // Made before the list changes. The same object gives another answer after replace(), so it asks
  // the live list and holds no copy of it.
  ws_api::Senders senders = s.gate.senders();
  EXPECT_FALSE(ws_api::origin_allowed("http://192.0.2.77", "192.0.2.1:9266", false, senders));
  s.gate.access.replace(remote_access::AllowList{{*remote_access::SenderRule::parse("192.0.2.*")}});
  EXPECT_TRUE(ws_api::origin_allowed("http://192.0.2.77", "192.0.2.1:9266", false, senders));
  struct Case {
    const char* origin;
    const char* host;
    bool token_set;
    bool allowed;
  };
  const Case cases[] = {
      // The page came from the name the client connects to, with or without its port.
      {"http://studio-panel.lan", "studio-panel.lan:9266", false, true},
      {"http://Studio-Panel.LAN:9266", "studio-panel.lan:9266", false, true},
      {"https://user@studio-panel.lan/panel/", "STUDIO-PANEL.lan:9266", false, true},
      {"http://[fe80::5]:9266", "[FE80::5]:9266", false, true},
      {"http://studio-panel.lan:8080", "studio-panel.lan:9266", false, false},  // another server there
      {"http://studio-panel.lan", "studio-panel.lan.evil.example:9266", false, false},
      {"http://evil.example", "studio-panel.lan:9266", false, false},
      {"http://evil.example", "", false, false},
      {"null", "studio-panel.lan:9266", false, false},
      // This computer and the allowed senders.
      {"http://LOCALHOST", "x", false, true},
      {"https://127.0.0.1", "x", false, true},
      {"http://user@127.0.0.1:80/x", "x", false, true},
      {"http://[::1]", "x", false, true},
      {"", "x", false, false},
      {"127.0.0.1", "x", false, false},
      {"http://", "", false, false},
      {"http://[::1", "x", false, false},
      {"http://localhost.evil.example", "x", false, false},
      {"file://", "x", false, false},
      {"http://a:b", "a:b", false, false},
      // While a token is set a page has to authorise like any client: every Origin opens.
      {"http://evil.example", "studio-panel.lan:9266", true, true},
      {"null", "", true, true},
      {"", "", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws_api::origin_allowed(c.origin, c.host, c.token_set, senders), c.allowed)
        << c.origin << " to " << c.host << (c.token_set ? " with a token" : "");
}

// With a token the Origin no longer decides; the authorisation does. The page can connect, but its
// set is refused until it has sent the token, and the player sees no call.
TEST(WsServer, WhileATokenIsSetAnyOriginOpensButMustAuthorise) {
  Server s;
  auto p = peer();
  EXPECT_EQ(p.ask("open evil " + s.target() + " http://evil.example"), "opened evil");
  EXPECT_EQ(p.ask("open file " + s.target() + " null"), "opened file");
  p.send(R"(send evil {"method":"set","path":"/player/loop","payload":true})");
  EXPECT_EQ(p.ask("recv evil 5"),
            msg("evil", R"({"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":null,"path":"/player/loop","success":false})"));
  p.send(R"(send file {"method":"auth","token":"secret"})");
  EXPECT_EQ(p.ask("recv file 5"), msg("file", R"({"method":"auth","msgID":null,"success":true})"));
  EXPECT_TRUE(s.control.calls().empty());
}

// python3-websocket sends "Origin: http://<host as in the URL>" by itself, as Netty-based
// clients do: connecting by a host name must work. The name is given by a hosts file of a
// namespace of the test's own.
TEST(WsServer, TheWebsocketClientLibraryConnectsByHostName) {
  // Creating namespaces needs rights that a test run may not have, so the test is skipped with the
  // reason.
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  test_support::NetNamespace ns("wsn");
  // The ip netns exec command lays the files in this folder over /etc for the program it starts,
  // so the name resolves there and nowhere else.
  std::filesystem::path etc = std::filesystem::path("/etc/netns") / ns.name();
  std::error_code ec;
  std::filesystem::create_directories(etc, ec);
  ASSERT_FALSE(ec) << ec.message();
  // A failed ASSERT returns early, so the folder is removed by a destructor. The error_code form
  // is used because an exception must not leave a destructor.
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() {
      std::error_code e;
      std::filesystem::remove_all(p, e);
    }
  } remove{etc};
  {
    // The block closes the stream, so both lines are on disk before the first client reads them.
    std::ofstream hosts(etc / "hosts");
    hosts << "127.0.0.1 localhost\n127.0.0.1 studio-player.lan\n";
  }
  test_support::FakeControl control;
  Gate gate;
  // Built later inside the namespace but declared here, so that it outlives that block.
  std::optional<ws_api::WsApi> api;
  {
    // A socket belongs to the namespace of the thread that creates it, and new threads inherit
    // theirs, so the server has to be made and started while this thread is inside.
    test_support::EnterNamespace inside(ns);
    api.emplace(control, gate.senders(), quick());
    // A fixed port is fine here, since the namespace has ports of its own.
    ASSERT_TRUE(api->apply(WsSettings{true, 9266, ""}).running);
  }
  test_support::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    auto argv = ns.exec_prefix();
    argv.push_back("/usr/bin/python3");
    argv.push_back(SORVANTA_SOURCE_DIR "/tests/remote/ws_client_lib.py");
    argv.insert(argv.end(), args.begin(), args.end());
    auto log = (dir.path() / "client.log").string();
    // Without this a client that failed to start could leave the previous run's output to be read
    // as its own.
    std::filesystem::remove(log, ec);
    test_support::run_program(argv, log);
    auto out = test_support::read_file(log);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The printed text is the result; the exit code is not looked at, because a refused client is
    // an expected outcome.
    return out;
  };
  const std::string reply =
      R"(reply {"method":"get","msgID":1,"path":"/general/_api_version","payload":"1.0.0","success":true})";
  EXPECT_EQ(run({"ws://studio-player.lan:9266/"}), reply);
  EXPECT_EQ(run({"ws://localhost:9266/"}), reply);
  EXPECT_EQ(run({"ws://127.0.0.1:9266/"}), reply);
  EXPECT_EQ(run({"ws://studio-player.lan:9266/", "null"}), "refused 403");
  EXPECT_EQ(run({"ws://studio-player.lan:9266/", "http://evil.example"}), "refused 403");
  // The right name with another port: a page from a different server on the same machine does not
  // count as coming from this one.
  EXPECT_EQ(run({"ws://studio-player.lan:9266/", "http://studio-player.lan:8080"}), "refused 403");
  // With a token set the same hostile page opens, and can only read until it authorises.
  {
    test_support::EnterNamespace inside(ns);
    // The changed token restarts the listener, so the thread must be inside the namespace again or
    // the new socket would be opened outside.
    ASSERT_TRUE(api->apply(WsSettings{true, 9266, "secret"}).running);
  }
  EXPECT_EQ(run({"ws://studio-player.lan:9266/", "http://evil.example"}), reply);
  EXPECT_EQ(run({"ws://studio-player.lan:9266/", "null"}), reply);
  // Stops the server while its namespace still exists.
  api.reset();
}

namespace {

// A TCP connection from `source` (a loopback address) to the server that sends nothing.
int raw_connect(const std::string& source, std::uint16_t port) {
  // Close-on-exec keeps child processes from inheriting the socket. Otherwise a peer started later
  // would hold the connection open after the test closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means that the kernel completed the connection. The server may not have accepted it
  // yet and can still close it straight away.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection within `wait` (whatever it sent before).
bool closed_within(int fd, std::chrono::milliseconds wait) {
  // A fixed deadline, so that data arriving in between does not extend the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  char buffer[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both mean that the
    // connection is over. Data received before that is thrown away.
    if (n <= 0) return true;
  }
}

// Completes the WebSocket handshake by hand and then reads nothing more.
bool raw_handshake(int fd, std::uint16_t port) {
  std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port);
  // MSG_NOSIGNAL turns writing to a closed connection into an error; the default SIGPIPE would end
  // the whole test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string answer;
  char c;
  // Reads byte by byte and stops right behind the blank line, so frames that follow stay in the
  // socket. Each byte may take up to five seconds.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
    answer.push_back(c);
  }
  return answer.starts_with("HTTP/1.1 101");
}

}  // namespace

// The counter belongs to the sender's address, not to the connection, so reconnecting does not
// reset it. Connection a uses up the three quick refusals, and the guesses of b and c continue the
// same count.
TEST(WsServer, WrongTokensAreCountedPerSenderAcrossConnections) {
  test_support::ScopedCapture capture;
  auto tuning = quick();
  tuning.auth_delay = 1s;  // long against the answers meant to come at once
  Server s(tuning);
  auto p = peer();
  const auto refused = [](const std::string& name) {
    return msg(name, R"({"error":{"code":1281,"message":"authentication failed"},"method":"auth","msgID":null,"success":false})");
  };
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  for (int i = 1; i <= 3; ++i) {
    p.send(R"(send a {"method":"auth","token":"guess"})");
    EXPECT_EQ(p.ask("recv a 0.8"), refused("a")) << i;
  }
  EXPECT_EQ(p.ask("close a"), "bye a");
  // A new connection does not start afresh: its first wrong token already waits.
  ASSERT_EQ(p.ask("open b " + s.target()), "opened b");
  auto before = std::chrono::steady_clock::now();
  p.send(R"(send b {"method":"auth","token":"guess"})");
  EXPECT_EQ(p.ask("recv b 0.5"), "timeout b");
  EXPECT_EQ(p.ask("recv b 5"), refused("b"));
  // The fourth refusal of this address waits the full second; five milliseconds are left for the
  // timer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 995ms);
  // Two connections guessing side by side get their answers one delay after the other.
  ASSERT_EQ(p.ask("open c " + s.target()), "opened c");
  before = std::chrono::steady_clock::now();
  p.send(R"(send b {"method":"auth","token":"guess"})");
  p.send(R"(send c {"method":"auth","token":"guess"})");
  EXPECT_EQ(p.ask("recv b 5"), refused("b"));
  EXPECT_EQ(p.ask("recv c 5"), refused("c"));
  // The fifth and sixth refusals queue behind each other, due after one and two seconds. If each
  // connection had its own delay, both would be done after one.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1990ms);
  // The right token is still answered at once.
  ASSERT_EQ(p.ask("open d " + s.target()), "opened d");
  // Even with refusals counted against its address, a correct token is not delayed, so a guesser
  // on the same machine cannot hold up the rightful client.
  p.send(R"(send d {"method":"auth","token":"secret"})");
  EXPECT_EQ(p.ask("recv d 0.8"), msg("d", R"({"method":"auth","msgID":null,"success":true})"));
  int warnings = 0;
  for (const auto& l : capture.sink().lines())
    if (l.level == spdlog::level::warn && l.text.find("wrong tokens") != std::string::npos) ++warnings;
  // Six wrong tokens were sent and one warning is expected, so guessing cannot flood the log.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(capture.sink().contains("Control API: repeated wrong tokens from 127.0.0.1 \u2014 further attempts are slowed"));
}

TEST(WsServer, FromTheTwentiethWrongTokenOfASenderEachConnectionCloses) {
  auto tuning = quick();
  tuning.auth_delay = 10ms;
  Server s(tuning);
  auto p = peer();
  // True when any message came back; a close or a timeout gives false. The token is wrong on
  // purpose, so that message is the refusal.
  auto guess = [&](const std::string& name) {
    p.send(fmt::format(R"(send {} {{"method":"auth","token":"guess"}})", name));
    return p.ask(fmt::format("recv {} 5", name)).starts_with("msg " + name);
  };
  // Three guesses a connection, as a guesser reconnecting would: eighteen.
  for (int conn = 0; conn < 6; ++conn) {
    // Six connections with three guesses make eighteen, and none of them alone comes near twenty.
    auto name = fmt::format("c{}", conn);
    ASSERT_EQ(p.ask(fmt::format("open {} {}", name, s.target())), "opened " + name);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(guess(name)) << name << " " << k;
    EXPECT_EQ(p.ask(fmt::format("close {}", name)), "bye " + name);
  }
  ASSERT_EQ(p.ask("open last " + s.target()), "opened last");
  EXPECT_TRUE(guess("last"));  // the nineteenth
  EXPECT_TRUE(guess("last"));  // the twentieth: its reply, then the Close frame
  EXPECT_EQ(p.ask("recv last 5"), "closed last 1005");
  ASSERT_EQ(p.ask("open next " + s.target()), "opened next");
  // The count stays above the limit, so a new connection gets the reply to one wrong token and is
  // then closed.
  EXPECT_TRUE(guess("next"));
  EXPECT_EQ(p.ask("recv next 5"), "closed next 1005");
}

// With the default bounds an address may hold four places and all addresses together sixteen. Both
// limits are reached here one after the other.
TEST(PeerLimits, HandshakePlacesAreBoundedInAllAndPerAddress) {
  auto limits = std::make_shared<ws_api::PeerLimits>(ws_api::PeerBounds{});
  auto a = *remote_access::IpAddr::parse("10.0.0.1");
  // A slot is a place held for as long as the object lives; destroying it gives the place back.
  std::vector<ws_api::PeerLimits::Slot> held;
  for (int i = 0; i < 4; ++i) held.push_back(*limits->begin_handshake(a));
  EXPECT_FALSE(limits->begin_handshake(a));
  EXPECT_FALSE(limits->begin_handshake(*remote_access::IpAddr::parse("::ffff:10.0.0.1")));  // the same sender
  for (int peer = 2; peer <= 4; ++peer)
    for (int i = 0; i < 4; ++i) held.push_back(*limits->begin_handshake(*remote_access::IpAddr::parse(fmt::format("10.0.0.{}", peer))));
  EXPECT_EQ(limits->handshakes_in_flight(), 16u);
  // This address holds nothing, so the refusal comes from the total of 16.
  EXPECT_FALSE(limits->begin_handshake(*remote_access::IpAddr::parse("10.0.0.9")));
  // Erasing the first element moves the others down, so a moved slot has to carry its place along
  // without giving it up. Fifteen places remain, three of them held by 10.0.0.1.
  held.erase(held.begin());  // one of 10.0.0.1's ends
  // There is room in the total now, but this address still holds its own four.
  EXPECT_FALSE(limits->begin_handshake(*remote_access::IpAddr::parse("10.0.0.2")));
  // The slot is a temporary, so its place is free again at the end of the line.
  EXPECT_TRUE(limits->begin_handshake(a));
  held.clear();
  EXPECT_EQ(limits->handshakes_in_flight(), 0u);
}

// The time is passed in, so delays and fifteen minutes of quiet are tested without waiting. Three
// refusals may be answered at t0 itself, the fourth at one second and the fifth at two.
TEST(PeerLimits, RefusalsAreForgottenByAgeAndTheTableStaysBounded) {
  ws_api::PeerBounds bounds;
  // A small table, so that a hundred senders overflow it many times.
  bounds.auth_table_size = 8;
  auto limits = std::make_shared<ws_api::PeerLimits>(bounds);
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto a = *remote_access::IpAddr::parse("10.0.0.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits->auth_failed(a, t0).answer_at, t0);
  auto fourth = limits->auth_failed(a, t0);
  EXPECT_EQ(fourth.answer_at, t0 + 1s);
  EXPECT_TRUE(fourth.warning);
  EXPECT_EQ(limits->auth_failed(a, t0).answer_at, t0 + 2s);  // queued behind the fourth
  // The sender was already reported with the fourth refusal, so the sixth must not warn again.
  EXPECT_FALSE(limits->auth_failed(a, t0 + 3s).warning);
  // Fifteen quiet minutes later the sender starts afresh.
  auto later = t0 + 3s + 15min;
  // The last refusal was at t0 + 3 s, so exactly fifteen minutes have passed and the answer is due
  // at once again.
  EXPECT_EQ(limits->auth_failed(a, later).answer_at, later);
  // Many senders: the table keeps its bound, the stalest go first.
  for (int i = 0; i < 100; ++i)
    limits->auth_failed(*remote_access::IpAddr::parse(fmt::format("10.1.0.{}", i)), later + std::chrono::seconds(i));
  EXPECT_LE(limits->peers_remembered(), 8u);
}

TEST(WsServer, HalfOpenConnectionsAreBoundedAndTimedOut) {
  auto tuning = quick();
  tuning.handshake_timeout = 4s;
  Server s(tuning);
  // Four upgrades in flight from one address; the fifth from it is closed at once, long
  // before the upgrade's time limit.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(raw_connect("127.0.0.2", s.port));
  ASSERT_TRUE(std::all_of(idle.begin(), idle.end(), [](int fd) { return fd >= 0; }));
  // connect() returns before the server has accepted, so this gives it time to count the four;
  // otherwise the fifth might find a place.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  int fifth = raw_connect("127.0.0.2", s.port);
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(closed_within(fifth, 2s));
  ::close(fifth);
  // Another sender still gets in.
  auto p = peer();
  EXPECT_EQ(p.ask("open a " + s.target()), "opened a");
  // Sixteen in flight in all: the seventeenth, from a fresh address, is closed at once.
  for (int peer = 3; peer <= 5; ++peer)
    for (int i = 0; i < 4; ++i) idle.push_back(raw_connect(fmt::format("127.0.0.{}", peer), s.port));
  std::this_thread::sleep_for(100ms);
  int extra = raw_connect("127.0.0.6", s.port);
  EXPECT_TRUE(closed_within(extra, 1s));
  ::close(extra);
  // The time limit is four seconds, so finishing within 3.5 means that the refused ones were
  // turned away and did not simply expire, and that the idle ones still held their places
  // meanwhile.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << "the refused ones waited for the time limit";
  // The upgrade has its time limit: every half-open connection ends, and the places come back.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(closed_within(idle[i], 6s)) << i;
  for (int fd : idle) ::close(fd);
  // Works only if the expired connections really gave their places back.
  EXPECT_EQ(p.ask("open b " + s.target()), "opened b");
}

TEST(WsServer, ListeningClientsStayAndSilentOnesAreDropped) {
  auto tuning = quick();
  // A quiet client is pinged after half a second and dropped after one and a half without a sign
  // of life. Both limits are short so that several rounds fit into a three-second wait.
  tuning.ping_after = 500ms;
  tuning.drop_after = 1500ms;  // room for a peer on a loaded machine to answer
  Server s(tuning);
  // python3-websockets and npm ws answer pings by themselves: both outlast several rounds.
  auto p = peer();
  ASSERT_EQ(p.ask("open quiet " + s.target()), "opened quiet");
  test_support::TempDir dir;
  auto log = (dir.path() / "listener.log").string();
  // run_program blocks until the listener ends, so it runs beside the test and both clients are
  // watched over the same three seconds.
  std::thread node([&] {
    EXPECT_EQ(test_support::run_program({"node", SORVANTA_SOURCE_DIR "/tests/remote/node/ws_listener.mjs", s.target(), "3"}, log), 0)
        << test_support::read_file(log);
  });
  // Three seconds are twice the drop limit. Pings are not messages, so the expected result is a
  // timeout and not a close.
  EXPECT_EQ(p.ask("recv quiet 3"), "timeout quiet");
  node.join();
  EXPECT_NE(test_support::read_file(log).find(R"({"method":"get","msgID":"late","path":"/general/_api_version","payload":"1.0.0","success":true})"),
            std::string::npos)
      << test_support::read_file(log);
  // "pings 0" would mean that the listener stayed connected without being pinged at all, and the
  // test would then prove nothing.
  EXPECT_EQ(test_support::read_file(log).find("pings 0"), std::string::npos) << test_support::read_file(log);
  p.send(R"(send quiet {"method":"get","path":"/general/_api_version"})");
  EXPECT_EQ(p.ask("recv quiet 5"),
            msg("quiet", R"({"method":"get","msgID":null,"path":"/general/_api_version","payload":"1.0.0","success":true})"));
  // A client that completed its handshake and then reads and sends nothing is dropped.
  int mute = raw_connect("127.0.0.1", s.port);
  ASSERT_TRUE(raw_handshake(mute, s.port));
  // The quiet client and the mute one. The mute one must be registered first, or its later removal
  // could not be told from never having been let in.
  ASSERT_TRUE(s.wait_for_clients(2));
  EXPECT_TRUE(closed_within(mute, 6s));
  ::close(mute);
  // The drop has to take the mute client alone; quiet is still connected.
  EXPECT_TRUE(s.wait_for_clients(1));
}

TEST(WsServer, ASenderTakenOffTheListIsClosed) {
  test_support::ScopedCapture capture;
  Server s;
  auto p = peer();
  ASSERT_EQ(p.ask("open a " + s.target()), "opened a");
  ASSERT_TRUE(s.wait_for_clients(1));
  s.gate.save_list();  // the same list saved again: everyone stays
  EXPECT_EQ(p.ask("recv a 0.3"), "timeout a");
  // The flag has to be set before the save. The save makes the server judge its connections again,
  // and it must already find loopback refused.
  s.gate.refuse_loopback = true;
  s.gate.save_list();
  EXPECT_EQ(p.ask("recv a 5"), "closed a 1005");
  EXPECT_TRUE(capture.sink().contains("Control API: 127.0.0.1 is no longer an allowed sender \u2014 connection closed"));
  // Refused at accept: the connection closes before any handshake.
  EXPECT_EQ(p.ask("open b " + s.target()), "failed b");
  EXPECT_TRUE(capture.sink().contains("Control API: refused 127.0.0.1 \u2014 not an allowed sender"));
}

// The client sits in a second namespace behind a virtual link, so its address is truly foreign to
// the server. With an empty list it is refused.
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
  // "failed" and not "refused" with a number: the connection ends without an HTTP answer, so the
  // sender check comes before the upgrade is read.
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
  // Pushes a time that rises by 99 about every 50 ms, from before the client connects until it has
  // finished, so updates are flowing whenever the client subscribes.
  std::thread publisher([&] {
    ws_api::Snapshot snap;
    for (int i = 1; !done; ++i) {
      snap.position_ms = i * 99;
      s.api.push(snap);
      std::this_thread::sleep_for(50ms);
    }
  });
  int rc = test_support::run_program({"node", SORVANTA_SOURCE_DIR "/tests/remote/node/ws_client.mjs", s.target(), "secret", "3"}, log);
  // Stopped and joined before the checks: an ASSERT that returned with the thread still running
  // would end the program, since destroying a joinable thread calls terminate.
  done = true;
  publisher.join();
  EXPECT_EQ(rc, 0) << test_support::read_file(log);
  std::istringstream out(test_support::read_file(log));
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  // Five replies, three updates and the closing line.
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
    // Parses without exceptions. The closing line is not JSON and gives a discarded value, which
    // is no object and is passed over.
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    if (j.is_object() && j.value("method", "") == "update") times.push_back(j["payload"]["player"]["time"].get<long>());
  }
  ASSERT_EQ(times.size(), 3u);
  // The first time depends on when the client subscribed, so differences are compared. A step of
  // 99 means that no push was skipped or sent twice.
  EXPECT_EQ(times[1] - times[0], 99);
  EXPECT_EQ(times[2] - times[1], 99);
  EXPECT_TRUE(lines.back().starts_with("closed ")) << lines.back();
  // Fader -6 becomes volume 50: ten to the power of -6/20 is about 0.501. The set sent before the
  // auth leaves no call behind.
  EXPECT_EQ(s.control.calls(), std::vector<std::string>{"set_volume 50"});
}
