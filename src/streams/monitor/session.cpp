/*
 * Receives one stream on a thread of its own and feeds it to the audio engine. Session::start
 * opens and configures the socket, then hands it to receive_loop, which filters datagrams and
 * passes the accepted ones to a Feed. The controlling side and the thread meet in Shared: running
 * and paused steer the loop, while silent, packets and dropped report back. The play clock in
 * Shared has its own mutex. Stopping clears running and joins the thread, so the engine must
 * outlive the Session.
 */
#include "streams/monitor/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/audio_output.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "base/unique_fd.hpp"
#include "net/socket.hpp"
#include "streams/monitor/feed.hpp"
#include "streams/monitor/rtp.hpp"
#include "streams/net.hpp"

namespace aoip::monitor {
namespace {

auto logger() {
  static auto log = logging::get("aoip::monitor");
  return log;
}

std::expected<base::UniqueFd, std::error_code> open_listener_for(const Target& target) {
  if (target.nic) return aoip::net::open_listener_on(target.port, target.group, *target.nic, kReadTimeout);
  return aoip::net::open_listener(target.port, target.group, kReadTimeout);
}

// Datagrams that are not played (another sender, another address, cut by the receive
// buffer, not RTP), counted and reported at most every kDropReportEvery.
struct DropReport {
  std::uint64_t since_report = 0;
  std::optional<SteadyClock::time_point> last_report;
  void note(const Target& target, SteadyClock::time_point now, std::string_view why, ::net::Ipv4 from,
            std::optional<::net::Ipv4> to) {
    // The first drop is logged at once; later ones add up until the interval has passed, so why,
    // from and to describe only the latest.
    ++since_report;
    if (last_report && now - *last_report < kDropReportEvery) return;
    logger()->debug("stream {}: dropped {} datagram(s) for {}:{} from {} (latest {}, from {} to {})", target.name,
                    since_report, ::net::to_string(target.group), target.port,
                    target.senders.any() ? std::string("any sender") : std::string("the filtered senders"), why,
                    ::net::to_string(from), to ? ::net::to_string(*to) : std::string("an unknown address"));
    since_report = 0;
    last_report = now;
  }
};

// Whether a datagram carries at least one whole frame of the stream after its RTP header.
bool carries_audio(std::span<const std::uint8_t> datagram, const FrameLayout& layout) {
  const auto offset = payload_offset(datagram);
  return offset && datagram.size() - *offset >= layout.frame_bytes();
}

// Owns the socket, which closes on return, and its own copy of the target; the engine is only
// referenced.
void receive_loop(base::UniqueFd fd, Target target, audio_output::AudioOutputEngine& engine,
                  std::shared_ptr<Shared> shared) {
  thread_name::set("aoip-rx:" + ::net::to_string(target.group));
  const FrameLayout layout{target.channels, target.bytes_per_sample, target.left, target.right};
  Feed feed(layout, target.rate, engine);
  // Whole datagrams, whatever their size: a cut one would be played as noise.
  std::vector<std::uint8_t> buffer(kDatagramBytes);
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;
  DropReport drops;
  // The last datagram that was the stream's and held audio (or arrived while paused).
  auto last_heard = shared->now();
  auto note_quiet = [&] {
    if (shared->now() - last_heard > kSilentAfter) shared->silent.store(true);
  };

  while (shared->running.load()) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    // Set up afresh each time, because recvmsg overwrites the name and control lengths and the
    // flags.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0) {
      // Time-outs let the loop look at `running`; other errors are passing and ignored.
      note_quiet();
      continue;
    }
    std::optional<::net::Ipv4> to;
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        to = ::net::Ipv4{ntohl(info.ipi_addr.s_addr)};
      }
    const ::net::Ipv4 sender{ntohl(from.sin_addr.s_addr)};
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    // An empty `to` differs from the group as well, so a datagram without destination information
    // is refused. The first test that fails gives the reason.
    const char* refused = to != target.group                ? "not to the group"
                          : !target.senders.admits(sender) ? "sender filtered out"
                          : (msg.msg_flags & MSG_TRUNC) != 0 ? "longer than the receive buffer"
                                                             : nullptr;
    if (refused) {
      shared->dropped.fetch_add(1, std::memory_order_relaxed);
      drops.note(target, shared->now(), refused, sender, to);
      note_quiet();
      continue;
    }
    shared->packets.fetch_add(1, std::memory_order_relaxed);
    const bool paused = shared->paused.load();
    if (paused || carries_audio(datagram, layout)) {
      last_heard = shared->now();
      shared->silent.store(false);
    } else {
      // Such a datagram goes into the report's count but not into shared->dropped: it was already
      // counted in packets, and the feed still gets it.
      drops.note(target, shared->now(), "no audio in it", sender, to);
      note_quiet();
    }
    feed.on_datagram(datagram, paused);
  }
  if (auto total = shared->dropped.load()) logger()->debug("stream {}: {} datagram(s) dropped in all", target.name, total);
}

}  // namespace

Shared::Shared(SteadyNow now_fn) : now(now_fn ? std::move(now_fn) : SteadyNow([] { return SteadyClock::now(); })) {
  // now has to be set first. The clock runs from construction, before a datagram has arrived.
  clock.started = now();
}

std::uint64_t Shared::elapsed_ms() const {
  // Finished runs plus the current one: 3 s played, a pause, then 2 s since resuming give 5000.
  // The mutex keeps both parts from one moment while set_paused moves time between them.
  std::lock_guard lock(clock_mutex);
  auto total = clock.accumulated;
  if (clock.started) total += now() - *clock.started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void Shared::set_paused(bool p) {
  // Repeating the current state must do nothing: a second resume would overwrite clock.started and
  // lose the time since the first.
  if (paused.exchange(p) == p) return;
  std::lock_guard lock(clock_mutex);
  if (p) {
    if (clock.started) clock.accumulated += now() - *clock.started;
    clock.started.reset();
  } else {
    clock.started = now();
  }
}

std::expected<std::unique_ptr<Session>, StreamError> Session::start(const Target& target,
                                                                    audio_output::AudioOutputEngine& engine,
                                                                    SessionOptions options) {
  auto socket_error = [&](const std::error_code& e) {
    return std::unexpected(StreamError{StreamError::Kind::socket,
                                       fmt::format("{}:{}: {}", ::net::to_string(target.group), target.port, e.message())});
  };
  auto fd = open_listener_for(target);
  if (!fd) return socket_error(fd.error());
  // The destination of every datagram, to tell the group's from unicast ones to the port.
  const int on = 1;
  // Without this option the loop would refuse the datagrams for want of a destination, so failure
  // ends the start; fd closes itself on return.
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return socket_error({errno, std::system_category()});
  ::net::set_receive_buffer(fd->get(), kReceiveBuffer);

  auto shared = std::make_shared<Shared>(std::move(options.now));
  std::thread thread;
  try {
    // std::thread copies its arguments, so std::ref keeps the engine a reference, and the copy of
    // shared leaves the Session and the loop as joint owners.
    thread = std::thread(receive_loop, std::move(*fd), target, std::ref(engine), shared);
  } catch (const std::system_error& e) {
    return std::unexpected(StreamError{StreamError::Kind::socket, e.code().message()});
  }
  logger()->info("stream {} on {}:{} ({} ch · {} B/sample · pair {}/{} · nic {})", target.name,
                 ::net::to_string(target.group), target.port, target.channels, target.bytes_per_sample, target.left + 1,
                 target.right + 1, target.nic ? fmt::format("Some({})", ::net::to_string(*target.nic)) : std::string("None"));
  return std::unique_ptr<Session>(new Session(std::move(shared), std::move(thread)));
}

Session::~Session() { stop_and_join(); }

void Session::stop_and_join() {
  // The loop sees this only after its current recvmsg returns, with a datagram or at the read
  // timeout, so the join can block that long. A second call finds nothing to join.
  shared_->running.store(false);
  if (thread_.joinable()) thread_.join();
}

}  // namespace aoip::monitor
