// The single-instance guard on real Unix sockets: hand-over, stale sockets, other users.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "support/support.hpp"

namespace si = shell::single_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<si::Handover> all;
  void add(si::Handover h) {
    std::lock_guard lock(mutex);
    all.push_back(std::move(h));
    cv.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return all.size() >= n; });
  }
};

TEST(SingleInstance, TheSecondClaimHandsItsArgumentsToTheFirst) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "guard";
  auto first = si::claim(folder, {{"sorvanta-player"}, "/first"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<int>(*first));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is private";

  auto* received = new Received;  // the listener thread lives for the rest of the process
  si::start_listener(std::get<int>(*first), [received](si::Handover h) { received->add(std::move(h)); });

  si::Handover mine{{"sorvanta-player", "-x", "caf\xC3\xA9 \"quoted\".mp4"}, "/home/op/media"};
  auto second = si::claim(folder, mine);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<si::HandedOver>(*second));
  ASSERT_TRUE(received->wait_for(1));
  EXPECT_EQ(received->all[0].args, mine.args);
  EXPECT_EQ(received->all[0].working_dir, mine.working_dir);
}

// A client of the same user connected to `socket`, sending nothing unless told.
struct Client {
  explicit Client(const fs::path& socket) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd); }
  void send(std::string_view bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int fd;
  bool connected = false;
};

// Idle and slow clients on the instance socket never keep a second start from handing over
// (it would otherwise give up waiting and run as a second full instance).
TEST(SingleInstance, IdleAndSlowClientsDoNotHoldUpASecondStart) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "guard";
  auto first = si::claim(folder, {{"sorvanta-player"}, "/first"});
  ASSERT_TRUE(first) << first.error();
  auto* received = new Received;
  si::start_listener(std::get<int>(*first), [received](si::Handover h) { received->add(std::move(h)); });
  const auto socket = folder / "instance.sock";

  // One client that drips a byte every 500 ms, and a few that send nothing at all.
  Client slow(socket);
  ASSERT_TRUE(slow.connected);
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      slow.send("{");
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(socket));
    ASSERT_TRUE(idle.back()->connected);
  }
  std::this_thread::sleep_for(100ms);

  const auto start = std::chrono::steady_clock::now();
  auto second = si::claim(folder, {{"sorvanta-player", "two.mp4"}, "/second"});
  const auto took = std::chrono::steady_clock::now() - start;
  dripping = false;
  drip.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<si::HandedOver>(*second));
  EXPECT_LT(took, 1s);
  ASSERT_TRUE(received->wait_for(1));
  EXPECT_EQ(received->all[0].args[1], "two.mp4");

  // The slow client is cut off at the deadline: its end of the connection sees the close.
  char buf[8];
  timeval tv{static_cast<time_t>(si::kServeDeadline.count() + 2), 0};
  ::setsockopt(slow.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recv(slow.fd, buf, sizeof buf, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "guard";
  ASSERT_TRUE(si::ensure_private_dir(folder));
  // A socket file whose owner has gone: bound, then closed without unlinking.
  auto stale = si::bind_listener(folder / "instance.sock");
  ASSERT_TRUE(stale);
  ::close(*stale);
  auto claimed = si::claim(folder, {{"sorvanta-player"}, ""});
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<int>(*claimed));
}

TEST(SingleInstance, FoldersOpenToOthersOrOwnedByOthersAreRefused) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms::all);
  EXPECT_FALSE(si::ensure_private_dir(dir.path() / "open"));
  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  EXPECT_FALSE(si::ensure_private_dir(dir.path() / "link"));
  EXPECT_FALSE(si::claim(dir.path() / "open", {{"x"}, ""}));
}

TEST(SingleInstance, MessagesAreCheckedBeforeUse) {
  EXPECT_TRUE(si::decode(R"({"args":["a","b"],"cwd":""})"));
  for (const char* bad : {"", "null", "[]", R"({"args":"a","cwd":""})", R"({"args":[1],"cwd":""})",
                          R"({"args":[]})", R"({"args":[],"cwd":3})", "{\"args\":[],\"cwd\":\"\"} trailing"})
    EXPECT_FALSE(si::decode(bad)) << bad;
  auto round = si::decode(si::encode({{"p", "\xFF\xFE"}, "/d"}));  // not UTF-8: replaced, still decodes
  ASSERT_TRUE(round);
  EXPECT_EQ(round->args.size(), 2u);
}

// Connects as another user: the listener must close without acknowledging or handing over.
TEST(SingleInstance, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir;
  // A folder the other user can enter, so that only the peer check stands in the way.
  const auto folder = dir.path() / "open";
  fs::create_directories(folder);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  const auto socket = folder / "instance.sock";
  auto fd = si::bind_listener(socket);
  ASSERT_TRUE(fd);
  fs::permissions(socket, fs::perms::all);
  auto* received = new Received;
  si::start_listener(*fd, [received](si::Handover h) { received->add(std::move(h)); });

  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    std::string msg = si::encode({{"sorvanta-player", "/tmp/evil.mp4"}, "/tmp"});
    (void)::send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
    char buf[8];
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // Closed without an answer: an orderly end, or a reset when the listener closed before
    // reading what we sent. A time-out or any byte is an answer.
    const bool refused = n == 0 || (n < 0 && errno == ECONNRESET);
    ::_exit(refused ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid failed, 11: could not connect, 12: the listener answered";
  EXPECT_FALSE(received->wait_for(1, 300ms));

  // The same user is still served.
  ASSERT_TRUE(si::hand_over(socket, {{"sorvanta-player", "ok.mp4"}, "/"}).value_or(false));
  ASSERT_TRUE(received->wait_for(1));
  EXPECT_EQ(received->all[0].args[1], "ok.mp4");
}

}  // namespace
