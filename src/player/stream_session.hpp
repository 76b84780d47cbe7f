#pragma once
// What the player needs of a network stream, which plays without LibVLC: the receiver writes
// into the output engine itself. The network-stream module implements both interfaces; the
// player keeps the target and runs one session of it at a time. No LibVLC here, so that the
// stream receiver compiles without the media framework.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace audio_output {
class AudioOutputEngine;
}

namespace vlc {

// A running network-stream receiver.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  virtual void set_paused(bool paused) = 0;
  virtual bool paused() const = 0;
  // Milliseconds of play since the start, paused time not counted.
  virtual std::int64_t elapsed_ms() const = 0;
  // True while nothing arrived at all for a while after the start.
  virtual bool failed() const = 0;
  // Clears the running flag and waits for the receive thread to end.
  virtual void stop_and_join() = 0;
};

// The network stream last started: its name (shown as the file path) and how to start a
// session of it again.
class StreamTarget {
 public:
  virtual ~StreamTarget() = default;
  virtual const std::string& name() const = 0;
  // A running session, or the stream error's JSON object ({"kind": ...}).
  virtual std::expected<std::unique_ptr<StreamSession>, nlohmann::ordered_json> start(
      audio_output::AudioOutputEngine& engine) const = 0;
};

}  // namespace vlc
