#include "player/live_feed.hpp"

#include <algorithm>
#include <cmath>

namespace status {
namespace {

// The larger of the two; a value that is not a number leaves the held one unchanged.
float keep_max(float held, float value) { return std::isnan(value) ? held : std::max(held, value); }

}  // namespace

void LiveFeed::put_meters(float peak_l, float peak_r, double lufs, std::optional<float> lufs_integrated) {
  std::lock_guard lock(meters_mutex_);
  for (auto& h : holds_) {
    h.l = keep_max(h.l, peak_l);
    h.r = keep_max(h.r, peak_r);
  }
  meters_.lufs = lufs;
  meters_.lufs_integrated = lufs_integrated;
}

void LiveFeed::put_status(const PlayerView& view) {
  std::lock_guard lock(status_mutex_);
  // The meters ride along unread: status() answers the status half alone.
  status_ = view;
}

PlayerView LiveFeed::status(bool with_file) const {
  PlayerView v;
  std::lock_guard lock(status_mutex_);
  if (with_file) v.file = status_.file;
  v.position_ms = status_.position_ms;
  v.duration_ms = status_.duration_ms;
  v.volume = status_.volume;
  v.playing = status_.playing;
  v.paused = status_.paused;
  v.muted = status_.muted;
  v.loop = status_.loop;
  v.fullscreen = status_.fullscreen;
  return v;
}

MeterLevels LiveFeed::take_meters(Reader reader) {
  std::lock_guard lock(meters_mutex_);
  auto& hold = holds_[static_cast<std::size_t>(reader)];
  MeterLevels m = meters_;
  m.peak_l = hold.l;
  m.peak_r = hold.r;
  hold = {};
  return m;
}

PlayerView LiveFeed::take(Reader reader) {
  PlayerView v = status();
  v.meters = take_meters(reader);
  return v;
}

}  // namespace status
