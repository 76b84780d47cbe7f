/*
 * Picks the senders a stream accepts, reads the sample width from a codec text, and starts
 * sessions for the player. Failures travel as StreamError values and are turned into JSON in
 * PlayableStream::start, just before they reach the player. Nothing here keeps state between
 * calls.
 */
#include "streams/monitor/target.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "streams/monitor/session.hpp"

namespace aoip::monitor {

bool SenderFilter::admits(::net::Ipv4 sender) const {
  // Exclusion is tested first, so a sender on both lists is refused.
  if (std::ranges::find(exclude, sender) != exclude.end()) return false;
  return include.empty() || std::ranges::find(include, sender) != include.end();
}

nlohmann::ordered_json to_json(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::not_found:
      return {{"kind", "notFound"}};
    case StreamError::Kind::unicast:
      return {{"kind", "unicast"}};
    case StreamError::Kind::no_port:
      return {{"kind", "noPort"}};
    case StreamError::Kind::codec:
      // The codec text comes from the network: written as valid UTF-8 whatever it holds.
      return {{"kind", "codec"}, {"codec", text::utf8_lossy(e.text)}};
    case StreamError::Kind::socket:
      break;
  }
  return {{"kind", "socket"}, {"message", e.text}};
}

// Compares prefixes, case included: "L24/48000" gives 3, "l24" an error.
std::expected<std::size_t, StreamError> bytes_per_sample(std::string_view codec) {
  if (codec.starts_with("L16")) return 2;
  if (codec.starts_with("L24") || codec.empty() || codec.starts_with("AES67 / SDP")) return 3;
  if (codec.starts_with("L32")) return 4;
  return std::unexpected(StreamError{StreamError::Kind::codec, std::string(codec)});
}

std::expected<std::unique_ptr<vlc::StreamSession>, nlohmann::ordered_json> PlayableStream::start(
    audio_output::AudioOutputEngine& engine) const {
  auto session = Session::start(target_, engine);
  if (!session) return std::unexpected(to_json(session.error()));
  // Converts to the base type; the caller owns the running session.
  return std::unique_ptr<vlc::StreamSession>(std::move(*session));
}

}  // namespace aoip::monitor
