// The network-stream receiver with real senders: ffmpeg's RTP muxer and a small sender of
// our own in a namespace of their own, joined by a veth pair to the receiver's namespace.
// The sound is recorded from the PulseAudio null sink's monitor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "app/app.hpp"
#include "audio/audio_output.hpp"
#include "base/thread_name.hpp"
#include "player/vlc.hpp"
#include "streams/ip/discovery.hpp"
#include "streams/ip/sap.hpp"
#include "streams/monitor/feed.hpp"
#include "streams/monitor/session.hpp"
#include "streams/monitor/target.hpp"
#include "streams/monitor/target_for.hpp"
#include "support/media.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "netns_peers.hpp"

using namespace std::chrono_literals;
using aoip::monitor::Session;
using aoip::monitor::Target;

namespace {

constexpr const char* kSenderAddress = "192.0.2.1";
constexpr const char* kSecondSender = "192.0.2.3";
constexpr const char* kReceiverAddress = "192.0.2.2";
constexpr const char* kGroup = "239.69.1.1";
constexpr std::uint16_t kPort = 5004;

net::Ipv4 ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return net::Ipv4{ntohl(a.s_addr)};
}

struct Audio {
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine& engine = audio_output::AudioOutputEngine::create(hub);
};
Audio& audio() {
  static auto* a = new Audio;  // lives to the end, as the program's does
  return *a;
}

// A sender namespace and a receiver namespace on one link; the test thread works in the
// receiver's.
struct Link {
  test_support::NetNamespace tx{"rtptx"};
  test_support::NetNamespace rx{"rtprx"};
  test_support::VethLink veth{tx, kSenderAddress, rx, kReceiverAddress};
  test_support::EnterNamespace inside{rx};
  void add_sender_address(const char* address) {
    ASSERT_TRUE(tx.ip({"addr", "add", std::string(address) + "/24", "dev", veth.left_if}));
  }
};

Target stereo_target(std::size_t bytes_per_sample, std::size_t left = 0, std::size_t right = 1) {
  Target t;
  t.id = "aes67:test";
  t.name = "Studio tone";
  t.channels = 2;
  t.bytes_per_sample = bytes_per_sample;
  t.left = left;
  t.right = right;
  t.group = ip(kGroup);
  t.rate = 48000;
  t.port = kPort;
  t.senders.include = {ip(kSenderAddress)};
  return t;
}

// A UDP socket in the sender's namespace, bound to `from`, sending to the group.
class RtpSender {
 public:
  RtpSender(const test_support::NetNamespace& ns, const char* from) {
    test_support::EnterNamespace inside(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::uint8_t ttl = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~RtpSender() { ::close(fd_); }
  void send(const std::vector<std::uint8_t>& d, const char* to = kGroup, std::uint16_t port = kPort) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &sa.sin_addr);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

 private:
  int fd_ = -1;
};

void put_be(std::vector<std::uint8_t>& out, std::int64_t code, std::size_t bytes) {
  for (std::size_t b = bytes; b-- > 0;) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(code) >> (8 * b)));
}

// Generates RTP datagrams of a sine on chosen channels, frame after frame, with the header
// variations a sender may use.
struct ToneSource {
  std::size_t channels = 2;
  std::size_t bytes_per_sample = 3;
  std::vector<double> amplitude;  // per channel
  double freq = 997;
  std::uint64_t frame = 0;
  std::uint16_t seq = 0;

  std::vector<std::uint8_t> datagram(std::size_t frames, int csrc = 0, int ext_words = -1, std::size_t trailing = 0) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(0x80 | (ext_words >= 0 ? 0x10 : 0) | csrc), 97};
    put_be(d, seq++, 2);
    put_be(d, static_cast<std::int64_t>(frame), 4);
    put_be(d, 0x5EC0, 4);
    for (int i = 0; i < csrc; ++i) put_be(d, 0x1000 + i, 4);
    if (ext_words >= 0) {
      put_be(d, 0xBEDE, 2);
      put_be(d, ext_words, 2);
      d.resize(d.size() + 4 * static_cast<std::size_t>(ext_words), 0x77);
    }
    const double full = std::ldexp(1.0, static_cast<int>(8 * bytes_per_sample - 1));
    for (std::size_t f = 0; f < frames; ++f, ++frame) {
      const double s = std::sin(2 * std::numbers::pi * freq * static_cast<double>(frame) / 48000.0);
      for (std::size_t ch = 0; ch < channels; ++ch)
        put_be(d, static_cast<std::int64_t>(std::lround(s * amplitude[ch] * (full - 1))), bytes_per_sample);
    }
    d.resize(d.size() + trailing, 0x7F);  // a partial frame, ignored
    return d;
  }
};

// Sends for `seconds` in real time at `speed` × 48 kHz, calling make(frames) for each datagram.
template <class Make>
void pace(double seconds, double speed, std::size_t frames_per_datagram, const std::atomic<bool>& stop, Make&& make) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (!stop && sent < seconds * 48000) {
    make(frames_per_datagram);
    sent += frames_per_datagram;
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(sent * 1e9 / (48000 * speed))));
  }
}

double db(double v) { return 20 * std::log10(v); }

// The level of the recording's loud part, per channel: the median RMS of its 20 ms blocks, so
// a short dropout on a loaded machine does not read as a lower level (continuity has tests of
// its own).
struct Levels {
  double left = 0, right = 0;
  std::size_t loud_frames = 0;
};
Levels measure(const std::vector<float>& rec) {
  Levels l;
  auto span = test_support::loud_span(rec, 0.01f);
  if (!span) return l;
  l.loud_frames = span->last - span->first;
  constexpr std::size_t kBlock = 960;
  auto median = [&](int channel) {
    std::vector<double> blocks;
    for (std::size_t b = span->first; b + kBlock <= span->last; b += kBlock)
      blocks.push_back(test_support::rms(rec, b, b + kBlock, channel));
    if (blocks.empty()) return 0.0;
    std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2), blocks.end());
    return blocks[blocks.size() / 2];
  };
  l.left = median(0);
  l.right = median(1);
  return l;
}

// How many threads of this process carry `name`, once it settled.
long threads_named(const std::string& name, long want) {
  long n = 0;
  for (int i = 0; i < 100; ++i) {
    n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      n += comm == name;
    }
    if (n == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return n;
}

// ffmpeg's SAP muxer announces and sends a stereo tone (left -6 dBFS, right -18 dBFS); the
// discovery finds it, play_stream plays it with the pair crossed over.
TEST(MonitorNetns, AnnouncedFfmpegL16AndL24PlayAtTheirLevelsOnTheChosenChannels) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  auto player = vlc::VlcPlayer::create(a.hub, a.engine);
  ASSERT_TRUE(player.has_value()) << player.error();
  struct Case {
    const char* codec;
    const char* group;
  };
  for (auto c : {Case{"pcm_s16be", "239.65.1.1"}, Case{"pcm_s24be", "239.65.2.1"}}) {
    stream_test::Peers peers(65);
    test_support::EnterNamespace inside(*peers.rx);
    aoip::ip::discovery::IpState state;
    ASSERT_TRUE(state.start(nullptr).has_value());
    test_support::CommandHarness h(app::command_table());
    h.app.ip_state = &state;
    h.app.player = player->get();

    auto argv = peers.tx1->exec_prefix();
    for (const char* arg : {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(2*PI*997*t)|0.125*sin(2*PI*997*t):s=48000:c=stereo:d=4", "-c:a", c.codec,
                            "-metadata", "title=Studio tone", "-f", "sap"})
      argv.emplace_back(arg);
    argv.push_back(std::string("sap://") + c.group + ":5004?announce_addr=239.255.255.255&ttl=1");
    pid_t ffmpeg = test_support::spawn_program(argv, {});
    ASSERT_GT(ffmpeg, 0);
    std::optional<aoip::model::StreamInfo> found;
    for (int i = 0; i < 500 && !found; ++i) {
      for (auto& s : state.store()->all())
        if (s.name == "Studio tone") found = s;
      if (!found) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(found.has_value()) << c.codec;
    EXPECT_EQ(found->source, peers.peer1);

    test_support::MonitorRecorder recorder;
    ASSERT_TRUE(recorder.wait_recording());
    auto reply = h.call("play_stream", {{"id", found->id}, {"left", 1}, {"right", 0}});
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << (reply ? reply->error().dump() : "unknown command");
    std::this_thread::sleep_for(700ms);
    a.hub.snapshot_and_reset_interval();
    std::this_thread::sleep_for(300ms);
    auto meters = a.hub.snapshot_and_reset_interval();
    std::this_thread::sleep_for(1000ms);
    {
      std::lock_guard lock((*player)->lock);
      EXPECT_EQ((*player)->get_status().file_path, "Studio tone");
      EXPECT_TRUE((*player)->get_status().is_playing);
      (*player)->stop();
    }
    auto rec = recorder.stop();
    test_support::end_program(ffmpeg);
    state.stop();

    auto levels = measure(rec);
    EXPECT_GT(levels.loud_frames, 48000u) << c.codec;
    EXPECT_NEAR(db(levels.left), db(0.125 / std::sqrt(2.0)), 0.5) << c.codec;
    EXPECT_NEAR(db(levels.right), db(0.5 / std::sqrt(2.0)), 0.5) << c.codec;
    EXPECT_NEAR(meters.l, 0.125, 0.01) << c.codec;
    EXPECT_NEAR(meters.r, 0.5, 0.02) << c.codec;
  }
}

// What play_stream answers for streams it cannot play, before the player is reached.
TEST(MonitorCommand, AnswersTheStreamErrorsOfStreamsItCannotPlay) {
  aoip::ip::discovery::IpState state;
  auto put = [&](std::string id, std::string destination, std::uint16_t port, std::string codec) {
    aoip::model::StreamInfo e;
    e.id = std::move(id);
    e.name = e.id;
    e.destination = std::move(destination);
    e.port = port;
    e.codec = std::move(codec);
    state.store()->upsert(std::move(e));
  };
  put("aes67:unicast", "192.168.1.10", 5004, "L24 (AES67)");
  put("aes67:noport", "239.1.2.3", 0, "L24 (AES67)");
  put("dante:x", "239.1.2.3", 5004, "Dante · mDNS");
  test_support::CommandHarness h(app::command_table());
  h.app.ip_state = &state;
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"aes67:missing", {{"kind", "notFound"}}},
      {"aes67:unicast", {{"kind", "unicast"}}},
      {"aes67:noport", {{"kind", "noPort"}}},
      {"dante:x", {{"kind", "codec"}, {"codec", "Dante · mDNS"}}},
  };
  for (const auto& [id, error] : cases) {
    auto reply = h.call("play_stream", {{"id", id}, {"left", 0}, {"right", 1}});
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value()) << id;
    EXPECT_EQ(reply->error(), error) << id;
  }
}

TEST(MonitorNetns, OwnSenderL32WithOddPacketsHeadersAndGapsAndAnIgnoredSecondSender) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  link.add_sender_address(kSecondSender);
  // The recorder first: a monitor joining makes the sink stand still for a moment.
  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.wait_recording());
  Target t = stereo_target(4, 2, 2);
  t.channels = 3;
  auto session = Session::start(t, a.engine);
  ASSERT_TRUE(session.has_value()) << to_json(session.error()).dump();
  EXPECT_EQ(threads_named(thread_name::os_form(std::string("aoip-rx:") + kGroup), 1), 1);

  std::atomic<bool> stop{false};
  std::thread wanted([&] {
    RtpSender s(link.tx, kSenderAddress);
    ToneSource tone{3, 4, {0.9, 0.9, 0.25}};
    ToneSource stray{3, 4, {1.0, 1.0, 1.0}, 3000};
    int n = 0;
    const std::size_t sizes[] = {48, 7, 113, 1, 96, 61};
    std::size_t i = 0;
    auto start = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    while (!stop && frames < 1.5 * 48000) {
      const std::size_t f = sizes[i++ % std::size(sizes)];
      if (++n % 10 == 0) tone.seq += 5;  // a gap in the sequence
      s.send(tone.datagram(f, n % 4, n % 3 == 0 ? n % 3 + (n % 2) : -1, n % 5 == 0 ? 7 : 0));
      if (n % 50 == 0) s.send(stray.datagram(48), kReceiverAddress);  // unicast to the port: not the group's
      frames += f;
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(frames * 1'000'000'000 / 48000));
    }
  });
  std::atomic<std::uint64_t> foreign{0};
  std::thread second([&] {
    RtpSender s(link.tx, kSecondSender);
    ToneSource loud{3, 4, {1.0, 1.0, 1.0}, 3000};
    pace(1.5, 1.0, 48, stop, [&](std::size_t f) {
      s.send(loud.datagram(f));
      ++foreign;
    });
  });
  wanted.join();
  stop = true;
  second.join();
  // Until what the engine still holds has reached the sink (the recorder's own latency on top).
  test_support::wait_for([&] { return a.engine.output_delay() == 0ns; }, 3s);
  std::this_thread::sleep_for(300ms);
  auto rec = recorder.stop();
  const auto& shared = (*session)->shared();
  EXPECT_GE(shared.dropped.load(), foreign.load());
  session->reset();

  auto levels = measure(rec);
  EXPECT_GT(levels.loud_frames, 48000u);
  EXPECT_NEAR(db(levels.left), db(0.25 / std::sqrt(2.0)), 0.5);
  EXPECT_NEAR(db(levels.right), db(0.25 / std::sqrt(2.0)), 0.5);
  // Nothing of the second sender's full-scale tone is mixed in. (The sound server resamples
  // for the sink and the monitor: its filters ring a little past 0.25 at the live trim's
  // jumps, nowhere near full scale.)
  float peak = 0;
  for (float s : rec) peak = std::max(peak, std::fabs(s));
  EXPECT_LT(peak, 0.5f);
  EXPECT_EQ(threads_named(thread_name::os_form(std::string("aoip-rx:") + kGroup), 0), 0);
}

TEST(MonitorNetns, PauseSilencesAndResumePlaysOnWhileTheClockStandsStill) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.wait_recording());
  auto session = Session::start(stereo_target(3), a.engine);
  ASSERT_TRUE(session.has_value());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    RtpSender s(link.tx, kSenderAddress);
    ToneSource tone{2, 3, {0.5, 0.5}};
    pace(60, 1.0, 48, stop, [&](std::size_t f) { s.send(tone.datagram(f)); });
  });
  std::this_thread::sleep_for(600ms);
  (*session)->set_paused(true);
  const auto paused_at = std::chrono::steady_clock::now();
  const auto at_pause = (*session)->elapsed_ms();
  const auto packets_at_pause = (*session)->shared().packets.load();
  EXPECT_GE(at_pause, 550);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ((*session)->elapsed_ms(), at_pause);
  EXPECT_GT((*session)->shared().packets.load(), packets_at_pause + 300);  // still received and counted
  EXPECT_TRUE((*session)->paused());
  (*session)->set_paused(false);
  // The pause as it really lasted: a loaded machine wakes the test late from its sleep.
  const auto paused_for = std::chrono::steady_clock::now() - paused_at;
  std::this_thread::sleep_for(600ms);
  EXPECT_GE((*session)->elapsed_ms(), at_pause + 550);
  stop = true;
  sender.join();
  std::this_thread::sleep_for(200ms);
  auto rec = recorder.stop();
  session->reset();

  // Loud, a gap of about the pause, loud again.
  auto first = test_support::loud_span(rec, 0.05f);
  ASSERT_TRUE(first.has_value());
  std::size_t gap_start = first->first, longest_gap = 0, gaps_over_400ms = 0, quiet = 0;
  for (std::size_t f = first->first; f <= first->last; ++f) {
    if (std::fabs(rec[2 * f]) < 0.01f && std::fabs(rec[2 * f + 1]) < 0.01f) {
      if (quiet++ == 0) gap_start = f;
    } else {
      if (quiet > 48000 * 4 / 10) ++gaps_over_400ms;
      longest_gap = std::max(longest_gap, quiet);
      quiet = 0;
    }
  }
  (void)gap_start;
  EXPECT_EQ(gaps_over_400ms, 1u);
  // The silence lasts about as long as the pause. What the device had queued before it plays
  // out first, so it may be shorter by that (200 ms covers it). What follows it comes after
  // the silence the device queued meanwhile (up to its queue) and the stream's fresh cushion
  // (its queue and 60 ms), so it may be longer by twice the device's queue and 200 ms (the
  // cushion's margin and the threads' lateness on a busy machine), not more.
  const auto pause_frames = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(paused_for).count() * 48 / 1000);
  const auto queue_frames = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(a.engine.device_queue()).count() * 48 / 1000);
  EXPECT_GT(longest_gap, pause_frames - 48000u * 2 / 10) << "pause " << pause_frames << " frames";
  EXPECT_LT(longest_gap, pause_frames + 48000u * 2 / 10 + 2 * queue_frames)
      << "pause " << pause_frames << " frames, device queue " << queue_frames << " frames";
}

TEST(MonitorNetns, AFasterSenderIsTrimmedAndTheRingStaysBounded) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  auto session = Session::start(stereo_target(3), a.engine);
  ASSERT_TRUE(session.has_value());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    RtpSender s(link.tx, kSenderAddress);
    ToneSource tone{2, 3, {0.5, 0.5}};
    pace(60, 1.5, 48, stop, [&](std::size_t f) { s.send(tone.datagram(f)); });
  });
  std::size_t most = 0;
  std::chrono::nanoseconds deepest_queue = a.engine.device_queue();
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, a.engine.buffered());
    deepest_queue = std::max(deepest_queue, a.engine.device_queue());
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  sender.join();
  session->reset();
  deepest_queue = std::max(deepest_queue, a.engine.device_queue());
  // Half again as fast as the device: the ring gains 48000 samples a second, far beyond what
  // steering the clocks can take up; the trim holds it at its mark (the cushion, which
  // covers the device's queue, and 100 ms, or 250 ms when that is more), one datagram over
  // at most. How the trim sounds is the feed's own test.
  // The mark follows the device's queue as the trim read it: the deepest seen while the
  // sender ran covers it.
  const auto queue = static_cast<std::size_t>(deepest_queue.count() * 96 / 1'000'000);
  const std::size_t mark = std::max(aoip::monitor::kTrimHigh, queue + aoip::monitor::kCushionMargin + aoip::monitor::kTrimKeep);
  EXPECT_GT(most, 20000u);
  EXPECT_LE(most, mark + 96 + 960) << "deepest device queue " << queue << " samples";
}

TEST(MonitorNetns, SilentWhileNothingOfTheStreamArrivedForFourSeconds) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  link.add_sender_address(kSecondSender);
  std::atomic<std::int64_t> offset_ms{0};
  aoip::monitor::SessionOptions options;
  options.now = [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load()); };
  auto session = Session::start(stereo_target(3), a.engine, options);
  ASSERT_TRUE(session.has_value());
  auto settled = [&](bool want) {
    for (int i = 0; i < 100 && (*session)->failed() != want; ++i) std::this_thread::sleep_for(10ms);
    return (*session)->failed();
  };
  std::this_thread::sleep_for(150ms);  // the receive thread has started and counts from then
  EXPECT_FALSE((*session)->failed());
  offset_ms = 4100;
  EXPECT_TRUE(settled(true));
  // Another sender's datagrams are not the stream's.
  RtpSender other(link.tx, kSecondSender);
  ToneSource tone{2, 3, {0.5, 0.5}};
  for (int i = 0; i < 5; ++i) other.send(tone.datagram(48));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*session)->failed());
  RtpSender wanted(link.tx, kSenderAddress);
  // One datagram of the stream, taken by the receiver before the clock moves on.
  auto heard = [&] {
    const auto before = (*session)->shared().packets.load();
    wanted.send(tone.datagram(48));
    return test_support::wait_for([&] { return (*session)->shared().packets.load() > before; }, 2s);
  };
  ASSERT_TRUE(heard());
  EXPECT_FALSE(settled(false));
  // A stream that played and then went quiet, or whose datagrams all stopped being playable
  // (filtered out, cut, no audio in them), is silent again 4 s after the last good one.
  struct Case {
    const char* what;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"nothing arrives", [] {}},
      {"another sender only", [&] { other.send(tone.datagram(48)); }},
      {"headers without audio", [&] { wanted.send(tone.datagram(0)); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(heard()) << c.what;
    EXPECT_FALSE(settled(false)) << c.what;
    offset_ms += 3000;
    for (int i = 0; i < 5; ++i) c.send();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE((*session)->failed()) << c.what;
    offset_ms += 1100;
    for (int i = 0; i < 5; ++i) c.send();
    EXPECT_TRUE(settled(true)) << c.what;
  }
  // While paused, datagrams of the stream are heard, though nothing plays.
  ASSERT_TRUE(heard());
  EXPECT_FALSE(settled(false));
  (*session)->set_paused(true);
  for (int i = 0; i < 10; ++i) {
    offset_ms += 1000;
    ASSERT_TRUE(heard());
  }
  EXPECT_FALSE((*session)->failed());
}

// A stream announced by one host and sent by another (a SAP proxy, a device whose control
// and media addresses differ) plays; a source filter in its description decides which
// senders are the stream's.
TEST(MonitorNetns, TheSendersPlayedFollowTheDescriptionNotTheAnnouncer) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  link.add_sender_address(kSecondSender);
  const std::string sdp_head = std::string("v=0\r\no=- 7 7 IN IP4 ") + kSenderAddress +
                               "\r\ns=Proxied\r\nc=IN IP4 " + kGroup + "/32\r\nt=0 0\r\n";
  const std::string media = "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n";
  struct Case {
    const char* what;
    std::string filter;
    double heard;  // the level of the tone from kSecondSender that plays, 0: none
  };
  const Case cases[] = {
      {"no filter: any sender", "", 0.25},
      {"the media sender included", std::string("a=source-filter: incl IN IP4 ") + kGroup + " " + kSecondSender + "\r\n",
       0.25},
      {"the media sender excluded", std::string("a=source-filter: excl IN IP4 ") + kGroup + " " + kSecondSender + "\r\n",
       0.0},
  };
  for (const auto& c : cases) {
    // The announcement, as the SAP listener reads it, comes from kSenderAddress.
    std::vector<std::uint8_t> sap{0x20, 0, 0x12, 0x34, 192, 0, 2, 1};
    const std::string description = sdp_head + c.filter + media;
    sap.insert(sap.end(), description.begin(), description.end());
    auto message = aoip::ip::discovery::read_sap(sap, ip(kSenderAddress), "veth", 0);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->info.source, kSenderAddress);
    auto target = aoip::monitor::target_for(message->info, 0, 1, {});
    ASSERT_TRUE(target.has_value()) << c.what;

    test_support::MonitorRecorder recorder;
    ASSERT_TRUE(recorder.wait_recording());
    auto session = Session::start(*target, a.engine);
    ASSERT_TRUE(session.has_value());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      RtpSender s(link.tx, kSecondSender);
      ToneSource tone{2, 3, {0.25, 0.25}};
      pace(1.5, 1.0, 48, stop, [&](std::size_t f) { s.send(tone.datagram(f)); });
    });
    sender.join();
    test_support::wait_for([&] { return a.engine.output_delay() == 0ns; }, 3s);
    std::this_thread::sleep_for(300ms);
    auto rec = recorder.stop();
    const bool failed = (*session)->failed();
    const auto packets = (*session)->shared().packets.load();
    session->reset();
    auto levels = measure(rec);
    if (c.heard > 0) {
      EXPECT_GT(packets, 1000u) << c.what;
      EXPECT_GT(levels.loud_frames, 48000u) << c.what;
      EXPECT_NEAR(db(levels.left), db(c.heard / std::sqrt(2.0)), 0.5) << c.what;
      EXPECT_FALSE(failed) << c.what;
    } else {
      EXPECT_EQ(packets, 0u) << c.what;
      EXPECT_EQ(levels.loud_frames, 0u) << c.what;
    }
  }
}

// 16 channels of L24 at 4 ms make datagrams of 9 228 bytes: they play whole, at the tone's
// level and frequency, with none dropped.
TEST(MonitorNetns, DatagramsLongerThanFourKilobytesPlayWhole) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  test_support::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.wait_recording());
  Target t = stereo_target(3, 14, 15);
  t.channels = 16;
  auto session = Session::start(t, a.engine);
  ASSERT_TRUE(session.has_value());
  std::atomic<bool> stop{false};
  std::size_t biggest = 0;
  std::thread sender([&] {
    RtpSender s(link.tx, kSenderAddress);
    std::vector<double> amplitude(16, 1.0);  // full-scale everywhere but the played pair
    amplitude[14] = amplitude[15] = 0.25;
    ToneSource tone{16, 3, amplitude};
    pace(1.5, 1.0, 192, stop, [&](std::size_t f) {
      auto d = tone.datagram(f);
      biggest = std::max(biggest, d.size());
      s.send(d);
    });
  });
  sender.join();
  test_support::wait_for([&] { return a.engine.output_delay() == 0ns; }, 3s);
  std::this_thread::sleep_for(300ms);
  auto rec = recorder.stop();
  EXPECT_EQ((*session)->shared().dropped.load(), 0u);
  session->reset();
  EXPECT_EQ(biggest, 12u + 192 * 16 * 3);
  auto levels = measure(rec);
  EXPECT_GT(levels.loud_frames, 48000u);
  EXPECT_NEAR(db(levels.left), db(0.25 / std::sqrt(2.0)), 0.5);
  EXPECT_NEAR(db(levels.right), db(0.25 / std::sqrt(2.0)), 0.5);
  float peak = 0;
  for (float v : rec) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 0.5f);  // nothing of the other channels
}

TEST(MonitorNetns, ThePlayerReportsPausesStopsAndRejoinsAStream) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  auto player = vlc::VlcPlayer::create(a.hub, a.engine);
  ASSERT_TRUE(player.has_value()) << player.error();
  auto& p = **player;
  std::lock_guard lock(p.lock);
  auto stream = std::make_shared<aoip::monitor::PlayableStream>(stereo_target(3));
  const auto generation = p.generation();
  ASSERT_TRUE(p.play_stream(stream).has_value());
  EXPECT_EQ(p.generation(), generation + 1);
  std::this_thread::sleep_for(150ms);
  auto s = p.get_status();
  EXPECT_EQ(s.file_path, "Studio tone");
  EXPECT_TRUE(s.is_live);
  EXPECT_TRUE(s.is_playing);
  EXPECT_GE(s.time_ms, 100);
  EXPECT_EQ(s.duration_ms, 0);

  p.pause_media();
  s = p.get_status();
  EXPECT_TRUE(s.is_paused);
  EXPECT_FALSE(s.is_playing);
  const auto paused_at = s.time_ms;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.get_status().time_ms, paused_at);
  p.play();  // unpauses
  EXPECT_TRUE(p.get_status().is_playing);
  EXPECT_EQ(p.generation(), generation + 1);

  p.stop();
  s = p.get_status();
  EXPECT_TRUE(s.is_stopped);
  EXPECT_TRUE(s.is_live);
  EXPECT_EQ(s.time_ms, 0);
  EXPECT_EQ(s.file_path, "Studio tone");
  EXPECT_EQ(threads_named(thread_name::os_form(std::string("aoip-rx:") + kGroup), 0), 0);
  p.play();  // re-joins: a new session
  EXPECT_TRUE(p.get_status().is_playing);
  EXPECT_EQ(p.generation(), generation + 2);
  p.stop();
}

// A stream of which nothing arrives is reported as failed and not shown as playing; once its
// datagrams come, it plays.
TEST(MonitorNetns, ThePlayerDoesNotShowASilentStreamAsPlaying) {
  if (auto why = test_support::network_namespaces_refused(); !why.empty()) GTEST_SKIP() << why;
  auto& a = audio();
  Link link;
  auto player = vlc::VlcPlayer::create(a.hub, a.engine);
  ASSERT_TRUE(player.has_value()) << player.error();
  auto& p = **player;
  {
    std::lock_guard lock(p.lock);
    ASSERT_TRUE(p.play_stream(std::make_shared<aoip::monitor::PlayableStream>(stereo_target(3))).has_value());
    EXPECT_TRUE(p.get_status().is_playing);
  }
  auto status = [&] {
    std::lock_guard lock(p.lock);
    return std::pair{p.get_status(), p.facts()};
  };
  ASSERT_TRUE(test_support::wait_for([&] { return status().second.session_failed; }, 8s));
  EXPECT_FALSE(status().first.is_playing);
  EXPECT_FALSE(status().first.is_stopped);
  RtpSender s(link.tx, kSenderAddress);
  ToneSource tone{2, 3, {0.5, 0.5}};
  EXPECT_TRUE(test_support::wait_for([&] {
    s.send(tone.datagram(48));
    return status().first.is_playing;
  }, 2s));
  std::lock_guard lock(p.lock);
  p.stop();
}

}  // namespace
