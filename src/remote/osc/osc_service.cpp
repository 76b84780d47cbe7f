/*
 * Opens a UDP socket, builds the shared Inner around it and runs the two threads that serve it,
 * replacing or stopping them as settings change. Control enters through start_from_settings or
 * apply(), which either swaps the target list in the live Inner or tears the listener down and
 * builds a new one. The listener, last error and running flag change only under the state lock.
 * Both threads must be joined before a listener is destroyed, since destroying a joinable
 * std::thread ends the process.
 */
#include "remote/osc/osc_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "update/machine_info.hpp"

namespace osc {

namespace {

auto log() { return logging::get("osc"); }

std::string errno_text(int err) { return std::strerror(err); }

// The socket of a new listener, and the port it got.
std::expected<std::pair<base::UniqueFd, std::uint16_t>, std::string> open_socket(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_text(errno));
  // Bounds each blocking receive to 100 ms, so the receive loop gets to look at `stop` and
  // drop_listener's join can finish without traffic.
  timeval tv{0, 100 * 1000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno_text(errno));
  // Reads the port back because a request for 0 binds one the system picks, say 49200, and that is
  // the number to store and log.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(errno_text(errno));
  return std::pair{std::move(fd), ntohs(bound.sin_port)};
}

}  // namespace

SerialSource machine_serial_source() {
  return {[]() -> std::optional<std::string> {
            if (machine_info::HARDWARE_SERIAL.known()) return machine_info::HARDWARE_SERIAL.get();
            return std::nullopt;
          },
          [] { return machine_info::HARDWARE_SERIAL.get(); }};
}

OscService::OscService(PlayerControl& control, remote_access::RemoteAccess access, SerialSource serial, Clock clock)
    : control_(control), access_(std::move(access)), serial_(std::move(serial)), clock_(std::move(clock)) {}

OscService::~OscService() {
  std::lock_guard lock(mutex_);
  drop_listener(state_);
}

void OscService::drop_listener(ServiceState& state) {
  if (!state.listener) return;
  auto& l = *state.listener;
  // Set before either join, so both threads wind down at the same time.
  l.inner->stop.store(true);
  if (l.recv.joinable()) l.recv.join();
  if (l.feedback.joinable()) l.feedback.join();
  log()->info("osc: off (UDP {} released)", l.port);
  state.listener.reset();
}

OscStatus OscService::apply(const OscSettings& settings) {
  std::lock_guard lock(mutex_);
  auto& s = state_;
  if (!settings.enabled) {
    drop_listener(s);
    s.error.reset();
    s.running = false;
    return {false, std::nullopt};
  }
  // Socket, threads and subscribers survive a change of targets alone.
  if (s.listener && s.listener->port == settings.port) {
    {
      std::lock_guard targets_lock(s.listener->inner->targets_mutex);
      s.listener->inner->targets = settings.targets;
    }
    // Raised after the list is replaced, so whoever sees the flag finds the new targets.
    s.listener->inner->targets_changed.store(true);
    return {s.running, s.error};
  }
  // From here a failure leaves the service off: the previous listener is already gone and is not
  // restored.
  drop_listener(s);
  auto fail = [&](const std::string& error) {
    log()->warn("osc: cannot listen on UDP {}: {}", settings.port, error);
    s.error = error;
    s.running = false;
    return OscStatus{false, error};
  };
  auto opened = open_socket(settings.port);
  if (!opened) return fail(opened.error());
  auto [fd, port] = std::move(*opened);

  // The serial is computed ahead of its first use by "/info"; nothing depends on this thread.
  if (serial_.compute) {
    try {
      // The thread owns a copy of the function, so it may outlive this service.
      std::thread([compute = serial_.compute] { (void)compute(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  auto inner = std::make_shared<Inner>(std::move(fd), control_, access_, settings.targets, serial_, clock_);
  {
    // Computed before the lock is taken, because no lock may be held during a PlayerControl
    // operation.
    auto full = inner->state();
    std::lock_guard sent_lock(inner->sent_state_mutex);
    inner->sent_state = std::move(full);
  }
  Listener l{inner, {}, {}, port};
  try {
    l.recv = std::thread([inner] {
      thread_name::set("osc-recv");
      inner->receive_loop();
    });
    l.feedback = std::thread([inner] {
      thread_name::set("osc-feedback");
      inner->feedback_loop();
    });
  } catch (const std::system_error& e) {
    // If only the second thread failed to start, the first is already running and must be joined
    // before `l` goes out of scope.
    inner->stop.store(true);
    if (l.recv.joinable()) l.recv.join();
    return fail(e.what());
  }
  log()->info("osc: listening on UDP {}", port);
  s.listener = std::move(l);
  s.error.reset();
  s.running = true;
  return {true, std::nullopt};
}

OscStatus OscService::status() {
  std::lock_guard lock(mutex_);
  return {state_.running, state_.error};
}

std::optional<std::uint16_t> OscService::bound_port() {
  std::lock_guard lock(mutex_);
  if (!state_.listener) return std::nullopt;
  return state_.listener->port;
}

// The returned pointer keeps the Inner alive even after apply() has stopped its threads.
std::shared_ptr<Inner> OscService::inner() {
  std::lock_guard lock(mutex_);
  return state_.listener ? state_.listener->inner : nullptr;
}

void start_from_settings(OscService& service) {
  auto stored = load_settings();
  auto checked = check_settings(stored);
  OscSettings use;
  if (checked) {
    use = *checked;
  } else {
    log()->error("osc: stored settings unusable ({}) \u2014 starting without feedback targets",
                 remote_access::to_text(checked.error()));
    // The whole target list goes, not just the offending entry: enabled, port 9000 and one bad
    // target among three become enabled, 9000 and none.
    use = OscSettings{stored.enabled, stored.port, {}};
  }
  (void)service.apply(use);
}

}  // namespace osc
