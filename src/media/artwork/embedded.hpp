#pragma once
// The cover picture of a media file: the best picture embedded in its tags, else (when the
// user allows it) one found online. Requests are numbered so that a lookup for a file the
// user has already left stops early.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/artwork/found.hpp"
#include "media/artwork/online.hpp"
#include "media/tags.hpp"

namespace artwork {

// The number of the newest get_artwork request; only grows.
inline std::atomic<std::uint64_t> LATEST{0};

// One picture under consideration (a view into the opened file).
struct Candidate {
  std::string_view bytes;
  image::Kind kind;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool preferred = false;  // picture type other, front cover, or one outside 0..20
  bool front = false;      // front cover
};

// A candidate for picture bytes of the given ID3v2 picture type; nullopt when the bytes are
// not a picture of a known format.
std::optional<Candidate> candidate(std::string_view bytes, std::uint32_t picture_type);

// The candidates of an opened file, in order: MP4 cover atoms, then per tag its pictures and
// its APE cover items.
std::vector<Candidate> candidates(const tags::Opened& opened);

// Index of the best candidate (preferred, larger area, front, more bytes; ties keep the
// earlier one); nullopt for an empty list.
std::optional<std::size_t> choose(const std::vector<Candidate>& list);

// Where the online lookup asks; the shipped program uses live().
struct OnlineServices {
  const online::Endpoints* endpoints;
  online::MbPacer* pacer;
  online::Memory* memory;
  static OnlineServices live();
};

std::optional<Found> find(const std::filesystem::path& path, bool online, const std::optional<tags::Tags>& hint,
                          const online::Cancelled& cancelled, const OnlineServices& services = OnlineServices::live());

// {"source", "mime", "width", "height", "data" (Base64)}.
nlohmann::ordered_json reply(const Found& found);

// Standard Base64 with padding and without line breaks.
std::string base64(std::string_view bytes);

// The body of the command get_artwork: the reply object or null. Runs on a worker thread;
// the search runs on the blocking pool.
nlohmann::ordered_json get_artwork(std::string_view path, bool online, const tags::PlaylistTitle& playlist_title,
                                   const OnlineServices& services = OnlineServices::live());

}  // namespace artwork
