// The Cover Art Archive: the front picture of each release id, the largest of at most five
// releases, stopping at the first of 1000 pixels or more on its shorter side.
#include <algorithm>
#include <cstdint>

#include "media/artwork/lookup.hpp"

namespace artwork::online {

void probe_cover_art_archive(Lookup& lookup, const Endpoints& e, const std::vector<std::string>& ids,
                             std::vector<std::string>& tried, std::optional<Found>& best) {
  for (const auto& id : ids) {
    if (tried.size() >= kMaxProbes || lookup.cancelled()) return;
    if (std::find(tried.begin(), tried.end(), id) != tried.end()) continue;
    tried.push_back(id);
    const std::string release = e.cover_art_archive + "/release/" + encode(id) + "/";
    auto [outcome, picture] = lookup.image(release + "front", Source::musicbrainz);
    if (outcome == Lookup::Picture::absent) continue;
    if (outcome == Lookup::Picture::failed) {
      if (lookup.cancelled()) continue;
      picture = lookup.image(release + "front-1200", Source::musicbrainz).second;
      if (!picture) continue;
    }
    const auto area = [](const Found& f) { return std::uint64_t{f.width} * f.height; };
    const bool big = std::min(picture->width, picture->height) >= 1000;
    if (!best || area(*picture) > area(*best)) best = std::move(picture);
    if (big) return;
  }
}

}  // namespace artwork::online
