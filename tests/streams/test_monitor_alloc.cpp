// The receive path allocates nothing per datagram once it has started: the datagram step of
// the receive thread (payload, pair, conversion, pre-roll, live trim), counted with a
// replaced global operator new on the calling thread.

#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "streams/monitor/feed.hpp"
#include "support/count_allocations.hpp"
#include "support/fake_audio_host.hpp"

namespace {

using test_support::count_allocations;

std::vector<std::uint8_t> datagram(std::size_t bytes, std::uint8_t first = 0x80) {
  std::vector<std::uint8_t> d(bytes, 0x11);
  d[0] = first;
  return d;
}

TEST(MonitorAllocations, TheCounterSeesAllocations) {
  EXPECT_EQ(count_allocations([] { delete new std::vector<float>(16); }), 2u);
}

TEST(MonitorAllocations, DatagramsAfterTheFirstAllocateNothing) {
  struct Case {
    aoip::monitor::FrameLayout layout;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {{2, 2, 0, 1}, 48000}, {{1, 2, 0, 0}, 48000}, {{64, 3, 62, 63}, 48000}, {{2, 3, 0, 1}, 44100},
      {{1, 2, 0, 0}, 8000},  {{1, 2, 0, 0}, 1},     {{8, 4, 7, 0}, 96000},
  };
  // Sizes up to the largest UDP datagram (16 ch L24 at 4 ms is 9 228 bytes), CSRC and extension headers, malformed and foreign versions.
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t n : {13u, 17u, 100u, 333u, 1452u, 4095u, 4096u, 9228u, 65507u}) datagrams.push_back(datagram(n));
  auto ext = datagram(600, 0x80 | 0x10 | 3);
  ext[24 + 2] = 0;
  ext[24 + 3] = 2;
  datagrams.push_back(ext);
  datagrams.push_back(datagram(12));
  datagrams.push_back(datagram(400, 0x40));
  datagrams.push_back({});
  for (const auto& c : cases) {
    test_support::FakeAudioHost host;
    audio_meter::LevelmeterHub hub;
    audio_output::AudioOutputEngine engine(hub, &host);
    aoip::monitor::Feed feed(c.layout, c.rate, engine);
    feed.on_datagram(datagrams[0], false);
    EXPECT_EQ(count_allocations([&] {
                for (int round = 0; round < 40; ++round) {
                  for (const auto& d : datagrams) feed.on_datagram(d, false);
                  feed.on_datagram(datagrams[2], round % 7 == 0);  // pauses and resumes
                }
              }),
              0u)
        << c.layout.channels << " ch at " << c.rate;
  }
}

}  // namespace
