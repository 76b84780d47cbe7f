/*
 * Makes the first start of a user the owner of a Unix socket and lets later starts pass their
 * arguments to it. A claim checks the private folder, tries to hand over, and binds the socket
 * only when nobody answers there. The message is one line of JSON and the answer one short line,
 * and both ends compare the peer's user id with their own first. The bound descriptor goes to
 * start_listener, whose detached thread serves the connections from a single poll loop and runs
 * the callback there.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_util.hpp"
#include "base/unique_fd.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace shell::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kAck = "ok\n";

auto log() { return logging::get("single_instance"); }

// Reads errno, so it must come before any other call that could change it.
std::string errno_text(const char* step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

using base::UniqueFd;

std::expected<sockaddr_un, std::string> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  // The equal case is refused because the terminating null needs a byte too: with Linux's 108-byte
  // sun_path, a path of 107 bytes fits and one of 108 does not.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("socket path too long: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials for the connection; nothing the peer sends takes part.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno_text("SO_PEERCRED"));
  return cred.uid;
}

void set_timeouts(int fd, int seconds) {
  // Bounds each blocking call on its own, not the exchange as a whole.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process. After a short send the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break, at most `limit` bytes; nullopt on time-out, error or size.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > limit) return std::nullopt;
  }
}

// A connection being read: what arrived so far, and when it must have arrived whole.
struct Pending {
  UniqueFd fd;
  std::string data;
  // Set once on accepting and not extended by arriving data. The steady clock keeps it independent
  // of changes to the system time.
  std::chrono::steady_clock::time_point deadline;
};

// Takes what the connection has for us; true when it is finished (handed over or refused).
bool read_some(Pending& p, const std::function<void(Handover)>& on_handover) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now: the part received stays in the entry, and the next readable event
    // continues it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      log()->warn("single_instance: incomplete hand-over message");
      return true;
    }
    p.data.append(buf, static_cast<std::size_t>(n));
    // Searches everything gathered so far, so a message split over several reads is found once its
    // last piece arrives.
    if (auto nl = p.data.find('\n'); nl != std::string::npos) {
      auto handover = decode(std::string_view(p.data).substr(0, nl));
      if (!handover) {
        log()->warn("single_instance: {}", handover.error());
        return true;
      }
      (void)::send(p.fd.get(), kAck, std::strlen(kAck), MSG_NOSIGNAL | MSG_DONTWAIT);
      // The acknowledgement goes out first, so the second start does not wait for whatever the
      // callback does.
      on_handover(std::move(*handover));
      return true;
    }
    // Without this bound, data lacking a line break could grow the buffer until the deadline.
    if (p.data.size() > kMaxMessage) {
      log()->warn("single_instance: incomplete hand-over message");
      return true;
    }
  }
}

// Accepts every waiting connection; peers of another user are closed at once.
void accept_all(int listener, std::vector<Pending>& pending) {
  for (;;) {
    // start_listener made the listener non-blocking, so an empty queue ends this loop with EAGAIN
    // instead of stalling the connections already pending.
    int raw = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log()->error("single_instance: accept failed: {}", std::strerror(errno));
        // An error such as running out of descriptors can leave the listener readable, and poll
        // would then return at once; the pause keeps the thread from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    UniqueFd conn(raw);
    auto uid = peer_uid(conn.get());
    if (!uid) {
      log()->warn("single_instance: connection refused: {}", uid.error());
      continue;
    }
    if (*uid != ::geteuid()) {
      log()->warn("single_instance: refused a connection from user {}", *uid);
      continue;
    }
    // Room for the newcomer: the one that has waited longest gives way.
    if (pending.size() >= kMaxPending) {
      log()->warn("single_instance: too many hand-overs at once; dropped the oldest");
      pending.erase(pending.begin());
    }
    pending.push_back({std::move(conn), {}, std::chrono::steady_clock::now() + kServeDeadline});
  }
}

// Serves every connection side by side, each within kServeDeadline, so no idle or slow
// client keeps a second start waiting for its acknowledgement.
void listen_loop(int listener, const std::function<void(Handover)>& on_handover) {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{listener, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    // With nothing pending, -1 lets poll sleep until a connection comes.
    int timeout_ms = -1;
    for (const auto& p : pending) {
      fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
      // Rounded up so that poll does not wake just short of a deadline: 0.4 ms left becomes 1 ms.
      // The nearest deadline wins, so 1200 and 300 ms left give 300, and one already past counts
      // as 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      timeout_ms = timeout_ms < 0 ? static_cast<int>(std::max<std::int64_t>(left, 0))
                                  : std::min(timeout_ms, static_cast<int>(std::max<std::int64_t>(left, 0)));
    }
    // An interrupted poll goes on below: no descriptor is marked ready, so that round only checks
    // deadlines.
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log()->error("single_instance: poll failed: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Connections first (their slots in `fds` follow the listener's), then new ones.
    now = std::chrono::steady_clock::now();
    // Survivors move to a new list instead of being erased in place, so index i keeps matching
    // slot i + 1 during the pass. Their order is kept too, which accept_all relies on to drop the
    // oldest from the front.
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& p = pending[i];
      const bool ready = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      // Read before the deadline is tested, so a message that is already here in full still counts
      // when its time has just run out.
      if (ready && read_some(p, on_handover)) continue;
      if (now >= p.deadline) {
        log()->warn("single_instance: a hand-over did not arrive in time");
        continue;
      }
      still.push_back(std::move(p));
    }
    pending = std::move(still);
    if (fds[0].revents & POLLIN) accept_all(listener, pending);
  }
}

// Whether an instance accepts connections on `socket` (a stale socket refuses them).
bool hand_over_probe(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // Connects and closes without sending, which a live instance logs as an incomplete hand-over.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

}  // namespace

fs::path default_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "sorvanta-player";
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The temporary folder is shared between users, so the user id keeps their folders apart, as in
  // sorvanta-player-1000.
  return tmp / fmt::format("sorvanta-player-{}", ::geteuid());
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // An existing folder is accepted here and judged by the checks below. mkdir makes only the last
  // part of the path, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir"));
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused as not a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("lstat"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  // Masks the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and is refused.
  if ((st.st_mode & 077) != 0) return std::unexpected(fmt::format("{} is open to other users", dir.string()));
  return {};
}

std::string encode(const Handover& handover) {
  nlohmann::json j{{"args", handover.args}, {"cwd", handover.working_dir}};
  // JSON escapes line breaks within strings, so the one appended here is the only one and marks
  // the end. Arguments or paths that are not valid UTF-8 get replacement characters, where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<Handover, std::string> decode(std::string_view message) {
  auto j = json_util::parse(message);
  if (!j || !j->is_object()) return std::unexpected(std::string("hand-over message is not a JSON object"));
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string())
    return std::unexpected(std::string("hand-over message lacks args or cwd"));
  Handover h;
  // One argument of another type rejects the whole message; an empty list is accepted.
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected(std::string("hand-over argument is not a string"));
    h.args.push_back(a.get<std::string>());
  }
  h.working_dir = cwd->get<std::string>();
  return h;
}

std::expected<bool, std::string> hand_over(const fs::path& socket, const Handover& mine) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // False tells claim that the name is free or stale and may be bound. Any other failure is an
    // error, which makes claim give up.
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return std::unexpected(errno_text("connect"));
  }
  // Checked before sending, so the arguments and working folder go only to a process of the same
  // user.
  auto uid = peer_uid(fd.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid()) return std::unexpected(std::string("the instance socket belongs to another user"));
  set_timeouts(fd.get(), 5);
  if (!send_all(fd.get(), encode(mine))) return std::unexpected(errno_text("send"));
  auto ack = read_line(fd.get(), 16);
  // read_line cuts off the line break, so it is put back for the comparison.
  if (!ack || *ack + "\n" != kAck) return std::unexpected(std::string("the running instance did not acknowledge"));
  return true;
}

std::expected<int, std::string> bind_listener(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  // Linux gives the socket file the mode of the socket's inode: private before it has a name.
  ::fchmod(fd.get(), 0600);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EADDRINUSE) return std::unexpected(errno_text("bind"));
    // The name is taken. Only a socket nobody answers on may be replaced.
    auto live = hand_over_probe(socket);
    if (live) return std::unexpected(std::string("another instance is listening"));
    struct stat st{};
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return std::unexpected(fmt::format("{} is in the way", socket.string()));
    ::unlink(socket.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
      return std::unexpected(errno_text("bind"));
  }
  // From here on connections queue in the kernel, even before start_listener runs; a second start
  // then waits for its acknowledgement within its receive time-out.
  if (::listen(fd.get(), 8) != 0) return std::unexpected(errno_text("listen"));
  // The caller now owns the descriptor.
  return fd.release();
}

// Uses the descriptor for the rest of the process, as the thread has no way to end. The callback
// runs on that thread, so whatever it captures must live as long and any main-thread work must be
// posted.
void start_listener(int fd, std::function<void(Handover)> on_handover) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::thread([fd, on_handover = std::move(on_handover)] {
    thread_name::set("single-instance");
    // listen_loop leaves only by an exception, for instance from the callback. It then starts
    // again on the same listener with an empty pending list.
    for (;;) {
      try {
        listen_loop(fd, on_handover);
      } catch (const std::exception& e) {
        log()->error("single_instance: hand-over failed: {}", e.what());
      }
    }
  }).detach();
}

std::expected<std::variant<int, HandedOver>, std::string> claim(const fs::path& dir, const Handover& mine) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  const auto socket = dir / kSocketName;
  // If another start binds between this one's hand_over and bind_listener, the bind fails and the
  // next round's hand_over reaches the winner. Bind errors therefore lead to another round, while
  // hand_over errors end the claim at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_over(socket, mine);
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return HandedOver{};
    if (auto fd = bind_listener(socket)) return *fd;
    // Another instance starting at the same moment won the name: hand over to it instead.
  }
  return std::unexpected(std::string("the instance socket stays busy"));
}

}  // namespace shell::single_instance
