// The OSC service with real peers: liblo's oscsend and oscdump, a python3-liblo controller,
// and senders in a second network namespace.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "osc_fixtures.hpp"
#include "remote/osc/osc_service.hpp"
#include "remote/remote_access.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using osc::OscService;
using osc::OscSettings;
using osc::OscStatus;
using osc_test::FakeControl;
using test_support::run_program;

namespace {

// The macro has to expand to a string literal, because the path is built by joining adjacent
// literals at compile time. An absolute path lets the script be found from whatever directory the
// tests run in.
const std::string kPeer = SORVANTA_SOURCE_DIR "/tests/remote/osc_peer.py";

// Both callables return the same constant, one wrapped in an optional and one plain, so the serial
// in the /info reply is known in advance and can be compared as text.
osc::SerialSource fixed_serial() {
  return {[] { return std::optional<std::string>("KWEN000000000000000000000000"); },
          [] { return std::string("KWEN000000000000000000000000"); }};
}

using test_support::wait_for;

// The output of a peer program, written by it as it goes.
std::string output(const std::filesystem::path& log) { return test_support::read_file(log); }

// The allow list starts empty, yet the loopback tests below are answered; only the namespace test
// has to fill it. Each test creates its service as a local, so the service is destroyed before the
// control and access objects it was given.
class OscServiceTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  FakeControl control;
  remote_access::RemoteAccess access{remote_access::AllowList{}};
};

}  // namespace

TEST_F(OscServiceTest, ApplyStartsRetargetsMovesAndStops) {
  // Installed before the service exists, so that the line logged by the first successful apply is
  // already caught.
  test_support::ScopedCapture capture;
  OscService service(control, access, fixed_serial());
  EXPECT_EQ(service.status(), (OscStatus{false, std::nullopt}));
  std::uint16_t port = test_support::free_udp_port();
  EXPECT_EQ(service.apply({true, port, {}}), (OscStatus{true, std::nullopt}));
  EXPECT_TRUE(capture.sink().contains("osc: listening on UDP " + std::to_string(port)));
  auto inner = service.inner();
  // The same port again: socket and record kept, only the targets are new.
  EXPECT_EQ(service.apply({true, port, {"127.0.0.1:9"}}), (OscStatus{true, std::nullopt}));
  EXPECT_EQ(service.inner(), inner);
  EXPECT_TRUE(inner->targets_changed.load());

  std::uint16_t other = test_support::free_udp_port();
  // Emptied so that the indexes below count from the move alone: the old port's release must be
  // logged first, then the new port.
  capture.sink().clear();
  EXPECT_TRUE(service.apply({true, other, {}}).running);
  auto lines = capture.sink().lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "osc: off (UDP " + std::to_string(port) + " released)");
  EXPECT_EQ(lines[1].text, "osc: listening on UDP " + std::to_string(other));

  // A port held by another socket: not running, the system's text, the warning line.
  osc_test::Peer holder;
  capture.sink().clear();
  // The holder keeps its socket open to the end of the test, so this bind must fail. The error
  // then stays readable through status() until the next apply.
  auto busy = service.apply({true, holder.port(), {}});
  EXPECT_FALSE(busy.running);
  EXPECT_EQ(busy.error, std::optional<std::string>("Address already in use"));
  EXPECT_EQ(service.status(), busy);
  EXPECT_TRUE(capture.sink().contains("osc: cannot listen on UDP " + std::to_string(holder.port()) +
                                      ": Address already in use"));
  // The port is still held here, but a disabled service reports no error: switching off clears the
  // earlier failure.
  EXPECT_EQ(service.apply({false, holder.port(), {}}), (OscStatus{false, std::nullopt}));
  EXPECT_EQ(service.status(), (OscStatus{false, std::nullopt}));

  // Port 0: the system chooses and the line names the bound port.
  EXPECT_TRUE(service.apply({true, 0, {}}).running);
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(service.bound_port());
  EXPECT_NE(*service.bound_port(), 0);
}

TEST_F(OscServiceTest, OscsendDrivesThePlayer) {
  OscService service(control, access, fixed_serial());
  std::uint16_t port = test_support::free_udp_port();
  ASSERT_TRUE(service.apply({true, port, {}}).running);
  const std::string p = std::to_string(port);
  // Each oscsend runs to completion before the next starts, so the commands go out in the order
  // that the expected list relies on.
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/play"}), 0);
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/master/volume", "f", "0.5"}), 0);
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/time", "d", "12.3456"}), 0);
  // A zero argument does not count as a press: this message must leave no entry, so "play" appears
  // just once before "load" in the list.
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/play", "i", "0"}), 0);
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/load", "sT", "/tmp/x.wav"}), 0);
  ASSERT_EQ(run_program({"oscsend", "127.0.0.1", p, "/repeat", "T"}), 0);
  // The repeat command is sent last, so once its entry shows up the earlier ones are expected to
  // be there too. The whole list is then compared, which also catches surplus entries. The time
  // 12.3456 s is 12345.6 ms and is rounded to 12346, while volume 0.5 gives 44, not 50.
  EXPECT_TRUE(wait_for([&] { return control.saw("loop 1"); }));
  EXPECT_EQ(control.take(),
            (std::vector<std::string>{"play", "volume 44", "seek 12346", "load /tmp/x.wav play", "loop 1"}));
}

TEST_F(OscServiceTest, LibloControllerGetsAnswersOnItsOwnPort) {
  OscService service(control, access, fixed_serial());
  std::uint16_t port = test_support::free_udp_port();
  ASSERT_TRUE(service.apply({true, port, {}}).running);
  // Just under 62 seconds, to show that times are cut and not rounded: /time gives 61 and
  // /time/str 00:01:01. Volume 44 reads as -7.1 dB, since 20·log10(0.44) is about -7.13.
  control.state.position_ms = 61999;
  control.state.volume = 44;
  auto log = dir.path() / "ask.log";
  ASSERT_EQ(run_program({"/usr/bin/python3", kPeer, "ask", "127.0.0.1", std::to_string(port), "0.5", "/time",
                         "/time/str", "/master/volume/db", "/info", "/nowhere"},
                        log.string()),
            0);
  auto text = output(log);
  EXPECT_NE(text.find("/time 61\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/time/str 00:01:01"), std::string::npos) << text;
  EXPECT_NE(text.find("/master/volume/db -7.1"), std::string::npos) << text;
  EXPECT_NE(text.find("/info Sorvanta Player 35.1009 KWEN000000000000000000000000"), std::string::npos) << text;
  // Five addresses were asked, and the unknown /nowhere gets no reply, not even an error.
  EXPECT_NE(text.find("answers 4"), std::string::npos) << text;
}

TEST_F(OscServiceTest, OscdumpAsTargetAndMalformedDatagramsChangeNothing) {
  OscService service(control, access, fixed_serial());
  std::uint16_t port = test_support::free_udp_port();
  std::uint16_t dump_port = test_support::free_udp_port();
  auto log = dir.path() / "dump.log";
  // The -L option makes oscdump flush line by line; writing to a file it would otherwise buffer,
  // and the waits below would not see the text in time.
  pid_t dump = test_support::spawn_program({"oscdump", "-L", std::to_string(dump_port)}, log.string());
  ASSERT_GT(dump, 0);
  // Gives oscdump time to bind its port before the service sends its first messages there.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(service.apply({true, port, {"127.0.0.1:" + std::to_string(dump_port)}}).running);
  // Waiting for the initial state first proves the target is being served before the state is
  // changed.
  EXPECT_TRUE(wait_for([&] { return output(log).find("/time/str") != std::string::npos; }));
  control.state.playing = true;
  EXPECT_TRUE(wait_for([&] { return output(log).find("/playing i 1") != std::string::npos; })) << output(log);

  // Raw datagrams that do not decode: dropped, nothing acts, the service still answers.
  osc_test::Peer peer;
  const std::vector<std::vector<std::uint8_t>> junk = {
      {'/', 'p', 'l', 'a', 'y', 0, 0, 0, ',', 'i', 0, 0, 0, 1},  // a truncated argument
      {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0},
      {0xff, 0xfe},
      {},
  };
  // The empty entry matters too: a zero-length UDP datagram is legal and arrives as a receive of 0
  // bytes, which must not be taken for a closed socket.
  for (const auto& d : junk) peer.send_to(port, d);
  peer.send(port, osc::Message{"/playing", {}});
  // The valid query comes from the same socket after the junk, so exactly one message means that
  // the service survived and that no junk datagram drew a reply.
  auto answer = peer.messages();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], osc::message("/playing", 1));
  EXPECT_TRUE(control.take().empty());
  test_support::end_program(dump);
}

TEST_F(OscServiceTest, SendersOnAnotherComputerAreRefusedUntilAllowed) {
  // The helper returns the reason as text, and an empty string means namespaces can be used.
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  test_support::TempDir home;
  // Set before any settings are changed, so that whatever looks up HOME during the test finds the
  // temporary directory.
  test_support::ScopedEnv env("HOME", home.path().string());
  test_support::NetNamespace player_ns("osc-player"), remote_ns("osc-remote");
  test_support::VethLink link(player_ns, "192.0.2.1", remote_ns, "192.0.2.2");
  // A fixed number will do, because a new network namespace has its own port space with nothing
  // else bound in it.
  std::uint16_t port = 9266;
  // The service's socket and threads live in the player's namespace.
  std::unique_ptr<OscService> service;
  {
    // A socket belongs to the namespace of the thread that creates it, and new threads inherit
    // their creator's. The inner scope returns the test thread to its own namespace while the
    // service stays behind, which is why it is held by pointer.
    test_support::EnterNamespace enter(player_ns);
    service = std::make_unique<OscService>(control, access, fixed_serial());
    ASSERT_TRUE(service->apply({true, port, {}}).running);
  }
  // Puts the command that enters the remote namespace in front of the program and its arguments.
  auto in_remote = [&](std::vector<std::string> argv) {
    auto full = remote_ns.exec_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  };
  test_support::ScopedCapture capture;
  const std::string p = std::to_string(port);

  // 0.0.0.0 → 255.255.255.255 on the link: refused, although a socket could bind to 0.0.0.0.
  ASSERT_EQ(run_program(in_remote({"/usr/bin/python3", kPeer, "broadcast", link.right_if, p, "/play"})), 0);
  EXPECT_TRUE(wait_for([&] { return capture.sink().contains("OSC: refused 0.0.0.0"); }, 2s));

  // A controller on the other computer: no answer, nothing done.
  auto ask_log = dir.path() / "ask.log";
  ASSERT_EQ(run_program(in_remote({"/usr/bin/python3", kPeer, "ask", "192.0.2.1", p, "0.5", "/time", "/play"}),
                        ask_log.string()),
            0);
  EXPECT_NE(output(ask_log).find("answers 0"), std::string::npos) << output(ask_log);
  // The peer sent /play as well as a query, so this shows that a refused sender's commands are
  // dropped along with its questions.
  EXPECT_TRUE(control.take().empty());

  // Allowed: admitted at once; its subscription gets the state and then the changes.
  ASSERT_TRUE(remote_access::set_settings({{"192.0.2.*"}}, access));
  auto sub_log = dir.path() / "sub.log";
  // Spawned rather than run, since the subscriber must stay alive while the state and the allow
  // list change.
  pid_t sub = test_support::spawn_program(in_remote({"/usr/bin/python3", kPeer, "subscribe", "192.0.2.1", p, "6"}),
                                          sub_log.string());
  EXPECT_TRUE(wait_for([&] { return output(sub_log).find("/time/str") != std::string::npos; })) << output(sub_log);
  control.state.playing = true;
  EXPECT_TRUE(wait_for([&] { return output(sub_log).find("/playing 1") != std::string::npos; })) << output(sub_log);

  // Taken off the list: the subscription ends within a tick, later changes stay away.
  ASSERT_TRUE(remote_access::set_settings({{}}, access));
  // Wait for this line before changing the state again; a change made earlier could still rightly
  // reach the subscriber.
  EXPECT_TRUE(wait_for([&] { return capture.sink().contains("osc: 192.0.2.2 is no longer an allowed sender"); }, 1s));
  control.state.paused = true;
  // Absence cannot be polled for, so a fixed pause gives a wrongly sent message time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output(sub_log).find("/paused 1"), std::string::npos) << output(sub_log);
  test_support::end_program(sub);
  {
    test_support::EnterNamespace enter(player_ns);
    // Destroyed inside the player's namespace, where it was created, and while the capture, the
    // link and both namespaces still exist.
    service.reset();
  }
}
