// The real-time path allocates nothing once a stream has started: the render step, the
// conversion to the device format and the meter feed, counted with a replaced global
// operator new on the rendering thread.

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "support/count_allocations.hpp"
#include "support/fake_audio_host.hpp"

namespace {

using audio_output::SampleFormat;
using test_support::count_allocations;

// Counts heap allocations made inside a lambda and expects none from the calls a running stream
// repeats. The first test proves that the counter sees allocations, without which the zero checks
// would mean nothing. The others build their buffers, hub and engine outside the lambda, so set-up
// isn't counted.
TEST(AudioAllocations, TheCounterSeesAllocations) {
  // One allocation is the vector object, the other its storage for 16 floats.
  EXPECT_EQ(count_allocations([] { delete new std::vector<float>(16); }), 2u);
}

TEST(AudioAllocations, FeedingTheMetersAllocatesNothing) {
  audio_meter::LevelmeterHub hub;
  std::vector<float> block(2 * 1024, 0.25f);
  EXPECT_EQ(count_allocations([&] {
              for (int i = 0; i < 200; ++i) hub.feed_samples(block.data(), block.size(), 2);
              hub.reset_all();
              // After the reset, an odd length of 2047 samples and a change to mono must not
              // allocate either.
              for (int i = 0; i < 50; ++i) hub.feed_samples(block.data(), block.size() - 1, 1);
            }),
            0u);
}

TEST(AudioAllocations, RenderStepAllocatesNothingAfterStart) {
  struct Case {
    audio_output::StreamConfig config;
    std::size_t frames;
  };
  for (auto c : {Case{{2, 48000, SampleFormat::f32}, 1024}, Case{{2, 44100, SampleFormat::i16}, 940},
                 Case{{8, 96000, SampleFormat::i32}, 2000}, Case{{1, 8000, SampleFormat::f32}, 800}}) {
    test_support::FakeAudioHost host;
    host.list = {{"d", "Device", c.config}};
    host.default_id = "d";
    audio_meter::LevelmeterHub hub;
    audio_output::AudioOutputEngine engine(hub, &host);
    auto opened = engine.open_stream("wasapi", "default");
    ASSERT_TRUE(opened);
    engine.commit(std::move(*opened));
    auto* stream = host.last_stream();
    // Four bytes a sample fits the widest formats here; i16 fills half, 3760 of 7520 bytes for 940
    // stereo frames.
    std::vector<std::byte> device_buffer(c.frames * c.config.channels * 4);
    std::vector<float> programme(2 * 480, 0.5f);
    const std::size_t n = c.frames * c.config.channels;
    EXPECT_EQ(count_allocations([&] {
                for (int i = 0; i < 100; ++i) {
                  engine.push_samples(programme);
                  stream->render(device_buffer.data(), n);
                  // Clearing midway checks that the emptied buffer refills without allocating.
                  if (i == 50) engine.clear_buffer();
                }
                engine.push_samples_live(programme, 24000, 9600);
              }),
              0u)
        << c.config.channels << " channels at " << c.config.rate;
  }
}

}  // namespace
