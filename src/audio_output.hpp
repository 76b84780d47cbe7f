#pragma once
// The program's own audio output engine: a one-second ring of 48 kHz stereo float samples,
// played on an output device with volume, mute and the channel pair applied.

#include <atomic>
#include <cstdint>

namespace audio_output {

class AudioOutputEngine {
 public:
  // Listening volume in whole percent (0 to 100, linear gain); writers store at most 100.
  std::atomic<std::uint32_t> volume{80};
  std::atomic<bool> muted{false};
};

}  // namespace audio_output
