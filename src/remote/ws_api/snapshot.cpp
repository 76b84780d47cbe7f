/*
 * Maps the player's status view to the record the API keeps, leaving out level readings that have
 * no usable value and copying the playback state unchanged.
 */
#include "remote/ws_api/snapshot.hpp"

#include <cmath>

#include "player/live_feed.hpp"

namespace ws_api {

Snapshot to_snapshot(const status::PlayerView& view) {
  // A peak of 1.0 gives 0 dB and 0.5 about -6.02; zero, negative and NaN peaks fail the test
  // before log10.
  auto db = [](float peak) -> std::optional<double> {
    if (!(peak > 0.0f)) return std::nullopt;
    return 20.0 * std::log10(static_cast<double>(peak));
  };
  const auto& m = view.meters;
  Snapshot snap;
  snap.peak_l_db = db(m.peak_l);
  snap.peak_r_db = db(m.peak_r);
  if (std::isfinite(m.lufs) && m.lufs > -70.0) snap.lufs = m.lufs;
  if (m.lufs_integrated) snap.lufs_integrated = static_cast<double>(*m.lufs_integrated);
  snap.file = view.file;
  snap.position_ms = view.position_ms;
  snap.duration_ms = view.duration_ms;
  snap.volume = view.volume;
  snap.playing = view.playing;
  snap.paused = view.paused;
  snap.muted = view.muted;
  snap.loop = view.loop;
  snap.fullscreen = view.fullscreen;
  return snap;
}

}  // namespace ws_api
