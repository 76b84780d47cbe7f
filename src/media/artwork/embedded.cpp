/*
 * Finds a cover for a media file, first among the pictures inside it and then, if allowed, through
 * the online lookup, and turns the result into the JSON reply. Candidates are views into the
 * opened file, so the winner's bytes are copied before that file is closed. Each get_artwork
 * request takes a new number from the shared LATEST counter, and a running search counts as
 * cancelled once the counter has moved on.
 */
#include "media/artwork/embedded.hpp"

#include <algorithm>
#include <system_error>

#include <openssl/evp.h>

#include "base/runtime.hpp"

namespace artwork {
namespace {

// Compares the prefix only, folding ASCII letters, so "Cover Art (Front)" matches; the rest of the
// key is left to ape_picture_type.
bool cover_art_key(std::string_view key) {
  constexpr std::string_view prefix = "cover art";
  if (key.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The picture inside an APE cover item: its value is a description, a NUL, the image file.
std::optional<std::pair<std::string_view, std::uint32_t>> ape_cover(const tag_reader::Item& item) {
  if (item.generic || !item.binary || !cover_art_key(item.key) || item.value.empty()) return std::nullopt;
  const auto nul = item.value.find('\0');
  if (nul == std::string::npos) return std::nullopt;
  const auto type = tag_reader::ape_picture_type(item.key);
  if (!type) return std::nullopt;
  return std::pair{std::string_view(item.value).substr(nul + 1), *type};
}

// Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits. An unknown size
// counts as area 0.
std::uint64_t area(const Candidate& c) { return c.size ? std::uint64_t{c.size->first} * c.size->second : 0; }

// True when `c` beats `best`, criteria in order, the first that differs decides. A picture
// whose header gives no size cannot be shown either, so it never beats one that can.
bool better(const Candidate& c, const Candidate& best) {
  if (c.size.has_value() != best.size.has_value()) return c.size.has_value();
  // Rank comes before area: a preferred 300x300 picture beats a 1000x1000 one that is not
  // preferred.
  if (c.preferred != best.preferred) return c.preferred;
  if (area(c) != area(best)) return area(c) > area(best);
  if (c.front != best.front) return c.front;
  return c.bytes.size() > best.bytes.size();
}

}  // namespace

std::optional<Candidate> candidate(std::string_view bytes, std::uint32_t type) {
  if (bytes.size() > tag_reader::kMaxPictureBytes) return std::nullopt;
  const auto kind = image::sniff(bytes);
  if (!kind) return std::nullopt;
  // Unreadable dimensions do not reject the picture; it stays in the list without a size and
  // better() ranks it below those that have one.
  Candidate c{bytes, *kind, image::dimensions(bytes)};
  c.front = type == 3;
  // Types 1, 2 and 4 to 20 only lose rank, so a file with nothing else still yields its picture.
  c.preferred = type == 0 || type == 3 || type > 20;
  return c;
}

// The views in the result point into `opened`, which must outlive them. The order matters too,
// because choose() settles ties by position.
std::vector<Candidate> candidates(const tags::Opened& opened) {
  std::vector<Candidate> out;
  auto add = [&](std::string_view bytes, std::uint32_t type) {
    if (auto c = candidate(bytes, type)) out.push_back(*c);
  };
  for (const auto& pic : opened.mp4_pictures()) add(pic.bytes, pic.type);
  for (const auto& tag : opened.file.tags) {
    for (const auto& pic : tag.pictures) add(pic.bytes, pic.type);
    for (const auto& item : tag.items)
      if (auto cover = ape_cover(item)) add(cover->first, cover->second);
  }
  return out;
}

std::optional<std::size_t> choose(const std::vector<Candidate>& list) {
  if (list.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < list.size(); ++i)
    if (better(list[i], list[best])) best = i;
  return best;
}

// The endpoints are built once, on the first call, and live until the program ends, so the pointer
// stays valid. The pacer and memory are shared by all callers, which lets their state span
// requests.
OnlineServices OnlineServices::live() {
  static const online::Endpoints endpoints = online::Endpoints::live();
  return {&endpoints, &online::MB_PACER, &online::MEMORY};
}

std::optional<Found> find(const std::filesystem::path& path, bool online, const std::optional<tags::Tags>& hint,
                          const online::Cancelled& cancelled, const OnlineServices& services) {
  std::error_code ec;
  std::optional<tags::Opened> opened;
  // The error-code overload reports a bad path as false instead of throwing. `opened` then stays
  // empty and the search can still go online with the hint.
  if (std::filesystem::is_regular_file(path, ec)) opened = tags::open(path, /*pictures=*/true);
  if (opened) {
    const auto list = candidates(*opened);
    if (auto best = choose(list)) {
      const auto& c = list[*best];
      const auto size = c.size.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
      // The bytes are copied because `opened` is destroyed on return. A missing size becomes 0 x
      // 0.
      return Found{std::string(c.bytes), c.kind, size.first, size.second, Source::embedded};
    }
  }
  if (!online || (cancelled && cancelled())) return std::nullopt;
  // The texts have to be taken before the reset below; without an opened file they start out empty
  // and the hint is their only source.
  tags::Tags texts = opened ? opened->text() : tags::Tags{};
  opened.reset();  // the file is closed before the network is asked
  if (hint) texts.fill_from(*hint);
  return online::find_with(texts, cancelled, *services.endpoints, *services.pacer, *services.memory);
}

std::string base64(std::string_view bytes) {
  // Whole groups of three bytes per call, so the output has no padding until the end.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes need (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const auto part = bytes.substr(at, kChunk);
    // The extra byte holds the NUL that EVP_EncodeBlock writes after the text; its return value
    // leaves that NUL out, so it is not appended.
    std::string buf((part.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                  reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

nlohmann::ordered_json reply(const Found& found) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["source"] = source_name(found.source);
  r["mime"] = image::mime(found.kind);
  r["width"] = found.width;
  r["height"] = found.height;
  r["data"] = base64(found.bytes);
  return r;
}

nlohmann::ordered_json get_artwork(std::string_view path, bool online, const tags::PlaylistTitle& playlist_title,
                                   const OnlineServices& services) {
  // Raising the counter is what cancels earlier requests: each compares its own number with
  // LATEST, so request 7 stops once request 8 has begun.
  const std::uint64_t number = ++LATEST;
  auto hint = tags::playlist_hint(playlist_title, path);
  online::Cancelled cancelled = [number] { return LATEST.load() != number; };
  std::filesystem::path file{std::string(path)};
  auto found = runtime::run_blocking(
      [&] { return find(file, online, hint, cancelled, services); });
  if (!found) return nullptr;
  return reply(*found);
}

}  // namespace artwork
