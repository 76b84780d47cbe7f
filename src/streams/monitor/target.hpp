#pragma once
// A playable network stream and why one cannot be played. `target_for` turns a stream of
// the discovery store into a `Target` for one channel pair; the player keeps the target and
// starts sessions of it (`PlayableStream`, the player's view of a target).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/address.hpp"
#include "player/stream_session.hpp"

namespace aoip::monitor {

// Which senders of datagrams to the group are the stream's: when `include` is not empty only
// those, and never one in `exclude`.
struct SenderFilter {
  std::vector<::net::Ipv4> include;
  std::vector<::net::Ipv4> exclude;
  bool admits(::net::Ipv4 sender) const;
  bool any() const { return include.empty() && exclude.empty(); }
  friend bool operator==(const SenderFilter&, const SenderFilter&) = default;
};

struct Target {
  std::string id;
  std::string name;
  std::size_t channels = 1;          // per RTP frame, at least 1
  std::size_t bytes_per_sample = 3;  // 2, 3 or 4
  std::size_t left = 0;              // 0-based channel played on the left
  std::size_t right = 0;
  ::net::Ipv4 group;
  std::uint32_t rate = 48000;
  std::uint16_t port = 0;
  std::optional<::net::Ipv4> nic;     // the interface the group is joined on; none: every usable one
  // The senders whose datagrams are played, as the stream's description filters them;
  // empty lists take any sender. The announcer's address plays no part: announcements and
  // audio often come from different hosts (SAP proxies, separate control and media ports).
  SenderFilter senders;
  friend bool operator==(const Target&, const Target&) = default;
};

struct StreamError {
  enum class Kind { not_found, unicast, no_port, codec, socket };
  Kind kind = Kind::not_found;
  std::string text;  // the codec text (codec) or the message (socket)
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// {"kind": "notFound"}, {"kind": "unicast"}, {"kind": "noPort"},
// {"kind": "codec", "codec": text}, {"kind": "socket", "message": text}.
nlohmann::ordered_json to_json(const StreamError& error);

// The sample width a codec text names: L16 2, L24 3, L32 4; the empty text and the
// AES67 label 3; anything else a codec error carrying the text.
std::expected<std::size_t, StreamError> bytes_per_sample(std::string_view codec);

// The player's handle on a target: its name, and a new session of it on each start.
class PlayableStream : public vlc::StreamTarget {
 public:
  explicit PlayableStream(Target target) : target_(std::move(target)) {}
  const std::string& name() const override { return target_.name; }
  std::expected<std::unique_ptr<vlc::StreamSession>, nlohmann::ordered_json> start(
      audio_output::AudioOutputEngine& engine) const override;
  const Target& target() const { return target_; }

 private:
  Target target_;
};

}  // namespace aoip::monitor
