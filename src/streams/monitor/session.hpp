#pragma once
// A running network-stream receiver: one multicast listener, one receive thread
// "aoip-rx:{group}" and a pausable play clock. The player owns the session (through
// vlc::StreamSession) and calls it with the player lock held; the receive thread never
// takes that lock, only the output engine's ring lock inside each engine call, so the
// player may end a session (clear `running`, join the thread) while holding it. The socket
// is read with a 50 ms time-out, so ending takes about that long at most.
//
// Only whole datagrams addressed to the stream's group (IP_PKTINFO) from a sender its
// description's source filter lets through (any sender without one) are played; others are
// dropped and counted, and the debug log reports them at most every 10 s. Datagrams are read
// whole up to the largest UDP datagram; one the kernel still cut (MSG_TRUNC) is dropped.
//
// `silent` reports a stream that plays nothing: set while no datagram of the stream carrying
// audio has arrived for more than 4 s (since the start or since the last one, whether nothing
// came or everything that came was dropped), cleared by the next one.
//
// `packets`, `dropped`, `running`, `paused` and `silent` are atomics read and set without a
// lock; the clock has a lock of its own, taken by elapsed_ms and set_paused only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "streams/monitor/target.hpp"

namespace audio_output {
class AudioOutputEngine;
}

namespace aoip::monitor {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

inline constexpr std::chrono::milliseconds kReadTimeout{50};
inline constexpr std::chrono::seconds kSilentAfter{4};
inline constexpr std::chrono::seconds kDropReportEvery{10};
inline constexpr int kReceiveBuffer = 4 << 20;  // SO_RCVBUF: rides out a second of a busy machine

// The play clock: running while `started` is set; paused time is not counted.
struct Clock {
  std::optional<SteadyClock::time_point> started;
  SteadyClock::duration accumulated{};
};

// What a session and its receive thread share.
struct Shared {
  explicit Shared(SteadyNow now_fn);
  std::uint64_t elapsed_ms() const;
  // Swaps the paused flag; when it changed, stops or restarts the clock.
  void set_paused(bool paused);

  const SteadyNow now;
  mutable std::mutex clock_mutex;
  Clock clock;
  std::atomic<std::uint64_t> packets{0};  // accepted datagrams since the start, paused too
  std::atomic<std::uint64_t> dropped{0};  // from senders filtered out, to other addresses, or cut
  std::atomic<bool> running{true};
  std::atomic<bool> paused{false};
  // Set while nothing of the stream was heard for more than 4 s (no datagram of it carrying
  // audio, none while paused); cleared by the next one.
  std::atomic<bool> silent{false};
};

struct SessionOptions {
  SteadyNow now;  // empty: the steady clock
};

class Session final : public vlc::StreamSession {
 public:
  // Opens the listener and starts the receive thread. Errors: socket "{group}:{port}: {text}"
  // for the listener, socket with the system's text when the thread cannot start.
  static std::expected<std::unique_ptr<Session>, StreamError> start(const Target& target,
                                                                    audio_output::AudioOutputEngine& engine,
                                                                    SessionOptions options = {});
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void set_paused(bool paused) override { shared_->set_paused(paused); }
  bool paused() const override { return shared_->paused.load(); }
  std::int64_t elapsed_ms() const override { return static_cast<std::int64_t>(shared_->elapsed_ms()); }
  bool failed() const override { return shared_->silent.load(); }
  void stop_and_join() override;
  const Shared& shared() const { return *shared_; }

 private:
  Session(std::shared_ptr<Shared> shared, std::thread thread) : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace aoip::monitor
