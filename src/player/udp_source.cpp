/*
 * Receives UDP datagrams on a thread of its own and hands their bytes to a blocking reader as one
 * continuous stream. The receive thread and the reader meet in a shared block holding the queue,
 * the time of the last accepted datagram and the stop flag; both own it jointly, so it outlives a
 * close during a read. An address given by name must be resolved before opening. Closing stops and
 * joins the thread, while shutting down only wakes whoever waits and makes every later read fail.
 */
#include "player/udp_source.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "base/unique_fd.hpp"
#include "net/socket.hpp"

namespace udp_source {
namespace {

void receive_loop(base::UniqueFd fd, std::shared_ptr<Shared> shared, std::optional<Ipv4> source) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  while (!shared->stop.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      int err = errno;
      // A receive timeout lands here too and leads back to the stop check, which is how a silent
      // socket still lets the thread be joined.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == ECONNRESET || err == EINTR) continue;
      logging::get("udp_source")->warn("udp receiver: {}", std::system_category().message(err));
      {
        std::lock_guard lock(shared->queue_mutex);
        // Bytes already queued stay readable; the reader looks at this flag only once the queue is
        // empty.
        shared->queue.closed = true;
      }
      shared->ready.notify_all();
      return;
    }
    if (n == 0) continue;
    if (source) {
      if (from.ss_family != AF_INET) continue;
      // The address arrives in network byte order and is compared in host order. A datagram from
      // another sender is dropped before the time stamp below, so it does not put off the silence
      // timeout.
      if (ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr) != source->value) continue;
    }
    {
      std::lock_guard lock(shared->queue_mutex);
      shared->queue.append({buffer.data(), static_cast<std::size_t>(n)});
    }
    {
      std::lock_guard lock(shared->last_mutex);
      shared->last_receive = std::chrono::steady_clock::now();
    }
    shared->ready.notify_all();
  }
}

}  // namespace

// ── queue ──

void Queue::append(std::span<const std::uint8_t> datagram, std::size_t limit) {
  queued += datagram.size();
  // The limit is measured with a fixed overhead per datagram, so a flood of tiny ones is bounded
  // as well.
  held += datagram.size() + kDatagramOverhead;
  datagrams.emplace_back(datagram.begin(), datagram.end());
  while (held > limit && !datagrams.empty()) {
    std::size_t len = datagrams.front().size();
    // Only the unread rest leaves the byte count: if 60 of 100 bytes were already taken, it falls
    // by 40, while the held size falls by the full 100 plus the overhead.
    queued -= std::min(queued, len > front_offset ? len - front_offset : 0);
    held -= std::min(held, len + kDatagramOverhead);
    front_offset = 0;
    datagrams.pop_front();
  }
}

// Reads run across datagram borders: with 100 and 50 bytes queued and room for 120, the first is
// removed, the second stays with an offset of 20, and 30 bytes remain queued.
std::size_t Queue::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !datagrams.empty()) {
    auto& front = datagrams.front();
    std::size_t n = std::min(out.size() - copied, front.size() - front_offset);
    std::memcpy(out.data() + copied, front.data() + front_offset, n);
    copied += n;
    front_offset += n;
    if (front_offset >= front.size()) {
      held -= std::min(held, front.size() + kDatagramOverhead);
      datagrams.pop_front();
      front_offset = 0;
    }
  }
  queued -= std::min(queued, copied);
  return copied;
}

// Passing through the mutex closes a gap: a reader that checked the stop flag just before it was
// set is waiting by the time the lock is obtained, so the notification reaches it.
void Shared::wake_all() {
  { std::lock_guard lock(queue_mutex); }
  ready.notify_all();
}

// ── source ──

UdpSource::UdpSource(UdpTarget target, std::chrono::milliseconds silence_timeout)
    : resolved_(true), target_(target), silence_timeout_(silence_timeout) {}

UdpSource::UdpSource(UdpAddress address, std::chrono::milliseconds silence_timeout, Resolver resolve)
    : address_(std::move(address)), resolver_(std::move(resolve)), silence_timeout_(silence_timeout) {}

std::expected<void, UdpUrlError> UdpSource::resolve() {
  {
    std::lock_guard lock(running_mutex_);
    if (resolved_) return {};
  }
  // The lookup runs with no lock held, so other calls do not wait for it, and it is given the
  // shutdown flag.
  auto bounded = udp_url::bounded_resolver(resolver_, udp_url::kLookupDeadline, &shutdown_);
  auto target = udp_url::resolve_udp_address(address_, bounded);
  if (!target) return std::unexpected(target.error());
  std::lock_guard lock(running_mutex_);
  target_ = *target;
  resolved_ = true;
  return {};
}

UdpTarget UdpSource::target() {
  std::lock_guard lock(running_mutex_);
  return target_;
}

UdpSource::~UdpSource() {
  std::lock_guard lock(running_mutex_);
  if (!running_) return;
  running_->shared->stop = true;
  running_->shared->wake_all();
  // Joining under this lock cannot deadlock, since the receive thread never takes it.
  if (running_->thread.joinable()) running_->thread.join();
  running_.reset();
}

std::expected<void, std::error_code> UdpSource::open() {
  std::lock_guard lock(running_mutex_);
  if (running_) return {};
  if (!resolved_) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  auto fd = target_.multicast ? net::open_multicast_listener(target_.bind.port, target_.group, kReceiveTimeout)
                              : net::open_unicast(target_.bind, kReceiveTimeout);
  if (!fd) return std::unexpected(fd.error());
  net::set_receive_buffer(fd->get(), kReceiveBuffer);

  auto shared = std::make_shared<Shared>();
  // Silence is counted from the opening, so a sender that never starts also runs into the timeout.
  shared->last_receive = std::chrono::steady_clock::now();
  try {
    std::thread thread([fd = std::move(*fd), shared, source = target_.source, port = target_.bind.port]() mutable {
      thread_name::set("udp-rx:" + std::to_string(port));
      receive_loop(std::move(fd), std::move(shared), source);
    });
    running_.emplace(Running{std::move(thread), std::move(shared)});
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return {};
}

std::int64_t UdpSource::read(std::uint8_t* buffer, std::size_t length) {
  if (shutdown_.load()) return -1;
  if (!buffer || length == 0) return 0;
  std::shared_ptr<Shared> shared;
  {
    // The lock covers only the copy of the pointer; a read that waits for data therefore never
    // blocks a close or shutdown.
    std::lock_guard lock(running_mutex_);
    if (!running_) return 0;
    shared = running_->shared;
  }
  std::unique_lock queue_lock(shared->queue_mutex);
  for (;;) {
    if (shutdown_.load() || shared->stop.load()) return -1;
    if (std::size_t copied = shared->queue.take({buffer, length}); copied > 0)
      return static_cast<std::int64_t>(copied);
    if (shared->queue.closed) return -1;
    std::chrono::steady_clock::duration since;
    {
      std::lock_guard last_lock(shared->last_mutex);
      since = std::chrono::steady_clock::now() - shared->last_receive;
    }
    // Silence ends the stream with 0, whereas a stop or a broken socket gives -1.
    if (since >= silence_timeout_) return 0;
    // The wait ends at the silence deadline or after one slice, whichever is sooner, and then
    // every condition is checked again.
    auto wait = std::min<std::chrono::steady_clock::duration>(silence_timeout_ - since, kReadSlice);
    shared->ready.wait_for(queue_lock, wait);
  }
}

void UdpSource::close() {
  std::optional<Running> running;
  {
    std::lock_guard lock(running_mutex_);
    // Taken out under the lock but joined after it is released, so other calls go on meanwhile and
    // a second close finds nothing to do.
    running.swap(running_);
  }
  if (!running) return;
  running->shared->stop = true;
  running->shared->wake_all();
  if (running->thread.joinable()) running->thread.join();
}

void UdpSource::shutdown() {
  // Set before the lock is requested, so a lookup or read in progress can see it even if the lock
  // is busy.
  shutdown_ = true;
  std::lock_guard lock(running_mutex_);
  if (!running_) return;
  running_->shared->stop = true;
  running_->shared->wake_all();
}

bool UdpSource::is_open() {
  std::lock_guard lock(running_mutex_);
  return running_.has_value();
}

}  // namespace udp_source
