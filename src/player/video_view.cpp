/*
 * Works out the video view's rectangle in logical pixels and forwards rectangles to one registered
 * updater, dropping them while HOST or the updater is unset.
 */
#include "player/video_view.hpp"

#include <cmath>

namespace video_view {

std::atomic<std::uint64_t> HOST{0};

namespace {
std::atomic<Updater> UPDATER{nullptr};
}

double effective_scale(const std::expected<double, std::string>& scale) {
  // NaN would pass the comparison below, so it is caught here; 0.25 becomes 0.5.
  if (!scale || !std::isfinite(*scale)) return 1.0;
  return *scale < 0.5 ? 0.5 : *scale;
}

Bounds to_logical(bool visible, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, double scale) {
  return {visible, x / scale, y / scale, w / scale, h / scale};
}

bool shows(const Bounds& b) { return b.visible && b.width > 0 && b.height > 0; }

void set_updater(Updater updater) { UPDATER = updater; }

void update(const Bounds& bounds, bool on_main) {
  if (!on_main || HOST.load() == 0) return;
  if (auto updater = UPDATER.load()) updater(bounds);
}

}  // namespace video_view
