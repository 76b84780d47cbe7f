#pragma once
// The udp:// source: the program receives the datagrams of a udp:// address itself (unicast,
// or multicast with an optional source filter), queues their bytes and hands them to LibVLC
// through its custom-input callbacks, so LibVLC sees a byte stream of unknown length.
//
// Threads: the player's command thread (`open`, `shutdown`), LibVLC's input thread (`open`,
// `read`, `close`) and the receive thread "udp-rx:{port}". Locks: the running lock (held
// briefly by `read` and `shutdown`, by `open` while it binds), the queue lock with its
// condition variable, and the last-receive lock, taken only inside the queue lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/udp_url.hpp"

namespace udp_source {

inline constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;        // held bytes, overhead included
// What holding one datagram costs beyond its bytes (its buffer's record and the allocator's
// share), counted against the limit so that a flood of tiny datagrams is bounded too.
inline constexpr std::size_t kDatagramOverhead = 64;
inline constexpr int kReceiveBuffer = 4 * 1024 * 1024;              // SO_RCVBUF
inline constexpr std::size_t kDatagramBuffer = 65536;
inline constexpr std::chrono::milliseconds kReceiveTimeout{50};
inline constexpr std::chrono::milliseconds kReadSlice{100};

// The address types live with the udp:// grammar in net/.
using udp_url::check_udp_url;
using udp_url::Endpoint;
using udp_url::Ipv4;
using udp_url::is_udp_url;
using udp_url::parse_udp_url;
using udp_url::Resolver;
using udp_url::system_resolve;
using udp_url::UdpAddress;
using udp_url::UdpTarget;
using udp_url::UdpUrlError;
using udp_url::kDefaultPort;

// Received bytes not yet read: one buffer per datagram in arrival order.
struct Queue {
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::size_t front_offset = 0;  // bytes of the first datagram already read
  std::size_t queued = 0;        // unread bytes over all datagrams
  std::size_t held = 0;          // every held datagram's size plus kDatagramOverhead
  bool closed = false;           // the receive thread ended on an error

  // Appends a copy of the datagram, then drops whole datagrams from the front while what
  // they hold, each datagram's overhead included, passes `limit`.
  void append(std::span<const std::uint8_t> datagram, std::size_t limit = kQueueLimit);
  // Copies up to out.size() unread bytes across datagram boundaries; answers the count.
  std::size_t take(std::span<std::uint8_t> out);
};

// What the source and its receive thread share during one open period.
struct Shared {
  std::mutex last_mutex;
  std::chrono::steady_clock::time_point last_receive;
  std::mutex queue_mutex;
  Queue queue;
  std::condition_variable ready;
  std::atomic<bool> stop{false};

  void wake_all();  // under the queue lock, so no waiting reader misses it
};

struct Running {
  std::thread thread;
  std::shared_ptr<Shared> shared;
};

class UdpSource {
 public:
  // `silence_timeout`: a read reports the end of the stream after this long without a datagram.
  UdpSource(UdpTarget target, std::chrono::milliseconds silence_timeout);
  // An address whose names are looked up by resolve(), through `resolve` bounded by
  // udp_url::kLookupDeadline and cut short by shutdown().
  UdpSource(UdpAddress address, std::chrono::milliseconds silence_timeout, Resolver resolve = system_resolve);
  ~UdpSource();  // as close()
  UdpSource(const UdpSource&) = delete;
  UdpSource& operator=(const UdpSource&) = delete;

  // Looks the address's names up; at once when it has none or was resolved before. Blocks
  // for up to udp_url::kLookupDeadline, so it runs on LibVLC's input thread, never on the
  // player's callers. Takes no lock while it waits.
  std::expected<void, UdpUrlError> resolve();
  // Opens the socket (joining the group for a multicast target) and starts "udp-rx:{port}".
  // Succeeds at once when already open; fails (address not available) before resolve().
  std::expected<void, std::error_code> open();
  // Bytes copied (> 0); 0 at the end of the stream or when not open; -1 after shutdown(), after
  // close() of the period it waited in, or once the receive thread ended on an error and the
  // queue is empty. Waits in slices of at most 100 ms while nothing is queued.
  std::int64_t read(std::uint8_t* buffer, std::size_t length);
  // Stops the receive thread and waits for it; a later open() starts afresh.
  void close();
  // Every waiting and later read answers -1 at once; the thread is told to stop, not joined.
  void shutdown();

  bool is_open();
  // Meaningful once resolve() succeeded (or for a source made from a target).
  UdpTarget target();

 private:
  UdpAddress address_;
  Resolver resolver_;
  bool resolved_ = false;  // under running_mutex_
  UdpTarget target_;       // under running_mutex_
  std::chrono::milliseconds silence_timeout_;
  std::mutex running_mutex_;
  std::optional<Running> running_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace udp_source
