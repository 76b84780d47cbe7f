#include "player/status.hpp"

#include <cmath>
#include <thread>

#include "audio/audio_meter.hpp"
#include "base/log.hpp"
#include "commands/events.hpp"
#include "commands/main_loop.hpp"
#include "commands/registry.hpp"
#include "commands/shared.hpp"
#include "media/queue.hpp"
#include "settings/player_prefs.hpp"

namespace status {
namespace {

nlohmann::ordered_json tracks_json(const std::vector<vlc::TrackItem>& tracks) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& t : tracks) a.push_back(vlc::to_json(t));
  return a;
}

// The larger of the two; a value that is not a number leaves the held one unchanged.
float keep_max(float held, float value) { return std::isnan(value) ? held : std::max(held, value); }

bool looping(const player_prefs::PlayerPrefs* prefs) { return prefs && prefs->looping(); }

}  // namespace

nlohmann::ordered_json to_json(const StatusPayload& p) {
  const auto& s = p.status;
  nlohmann::ordered_json j;
  j["filePath"] = s.file_path;
  j["isPlaying"] = s.is_playing;
  j["isPaused"] = s.is_paused;
  j["isStopped"] = s.is_stopped;
  j["timeMs"] = s.time_ms;
  j["durationMs"] = s.duration_ms;
  j["position"] = s.position;
  j["rate"] = s.rate;
  j["volume"] = s.volume;
  j["isMuted"] = s.is_muted;
  j["hasVideo"] = s.has_video;
  j["videoWidth"] = s.video_width;
  j["videoHeight"] = s.video_height;
  j["aspectRatio"] = s.aspect_ratio;
  j["audioTracks"] = tracks_json(s.audio_tracks);
  j["subtitleTracks"] = tracks_json(s.subtitle_tracks);
  j["isLive"] = s.is_live;
  j["isLooping"] = p.is_looping;
  j["queueIndex"] = p.queue_index ? nlohmann::ordered_json(*p.queue_index) : nlohmann::ordered_json(nullptr);
  j["queueLen"] = p.queue_len;
  return j;
}

nlohmann::ordered_json to_json(const FailedPayload& p) {
  nlohmann::ordered_json j;
  j["filePath"] = p.file_path;
  j["isLive"] = p.is_live;
  return j;
}

QueueLink queue_link(queue::PlayQueue* queue) {
  QueueLink link;
  if (!queue) return link;
  link.on_finished = [queue](bool failed) { return queue->on_finished(failed); };
  link.position = [queue] {
    auto p = queue->position();
    return QueuePosition{p.index ? std::optional<std::uint64_t>(*p.index) : std::nullopt, p.length};
  };
  return link;
}

StatusPayload read_status(vlc::VlcPlayer& player, const QueueLink& queue, const player_prefs::PlayerPrefs* prefs) {
  StatusPayload p;
  {
    std::lock_guard lock(player.lock);
    p.status = player.get_status();
  }
  auto position = queue.position();
  p.queue_len = position.length;
  p.queue_index = position.length > 0 ? position.index : std::nullopt;
  p.is_looping = looping(prefs);
  return p;
}

ws_api::Snapshot snapshot_of(const StatusPayload& payload, float max_peak_l, float max_peak_r,
                             const audio_meter::MeterPayload& meters, bool fullscreen) {
  auto db = [](float peak) -> std::optional<double> {
    if (!(peak > 0.0f)) return std::nullopt;
    return 20.0 * std::log10(static_cast<double>(peak));
  };
  const auto& s = payload.status;
  ws_api::Snapshot snap;
  snap.peak_l_db = db(max_peak_l);
  snap.peak_r_db = db(max_peak_r);
  if (std::isfinite(meters.lufs) && meters.lufs > -70.0) snap.lufs = meters.lufs;
  if (meters.lufs_integrated) snap.lufs_integrated = static_cast<double>(*meters.lufs_integrated);
  snap.file = s.file_path;
  snap.position_ms = s.time_ms;
  snap.duration_ms = s.duration_ms;
  snap.volume = s.volume;
  snap.playing = s.is_playing;
  snap.paused = s.is_paused;
  snap.muted = s.is_muted;
  snap.loop = payload.is_looping;
  snap.fullscreen = fullscreen;
  return snap;
}

void Publisher::run_pass() {
  auto snapshot = parts_.meter_hub.snapshot_and_reset_interval();
  meter_pass(snapshot);
  if (tick_ % 3 == 0) status_pass(snapshot);
  ++tick_;
}

void Publisher::meter_pass(const audio_meter::MeterPayload& snapshot) {
  {
    std::lock_guard lock(parts_.live_feed.meters_mutex);
    auto& m = parts_.live_feed.meters;
    m.peak_l = keep_max(m.peak_l, snapshot.l);
    m.peak_r = keep_max(m.peak_r, snapshot.r);
    m.lufs = static_cast<float>(snapshot.lufs);
    m.lufs_integrated = snapshot.lufs_integrated;
  }
  max_peak_l_ = keep_max(max_peak_l_, snapshot.l);
  max_peak_r_ = keep_max(max_peak_r_, snapshot.r);
  send(events::kLevels, audio_meter::to_json(snapshot), levels_sent_);
}

void Publisher::send(std::string_view event, const nlohmann::ordered_json& payload, Sent& sent) {
  try {
    if (playing_) {
      sent.any = false;  // the first event once playback stops goes out whatever it holds
    } else {
      const auto answered = commands::ANSWERED.load();
      auto text = payload.dump();
      if (sent.any && answered == sent.answered && text == sent.payload) return;
      sent = {std::move(text), answered, true};
    }
    parts_.events.emit(event, payload);
  } catch (...) {
  }
}

void Publisher::status_pass(const audio_meter::MeterPayload& snapshot) {
  auto& player = parts_.player;
  vlc::PlaybackFacts facts;
  {
    std::lock_guard lock(player.lock);
    facts = player.facts();
  }
  Verdict verdict = judge(facts);
  if (tracker_.decide(verdict)) act_on_end(verdict, player, parts_.events, parts_.queue.on_finished, looping(parts_.prefs));

  StatusPayload payload = read_status(player, parts_.queue, parts_.prefs);
  {
    std::lock_guard lock(parts_.live_feed.status_mutex);
    auto& s = parts_.live_feed.status;
    s.time_ms = payload.status.time_ms;
    s.playing = payload.status.is_playing;
    s.paused = payload.status.is_paused;
    s.duration_ms = payload.status.duration_ms;
  }
  if (parts_.push_snapshot) {
    bool fullscreen = parts_.fullscreen && parts_.fullscreen->value.load();
    parts_.push_snapshot(snapshot_of(payload, max_peak_l_, max_peak_r_, snapshot, fullscreen));
  }
  playing_ = payload.status.is_playing;
  send(events::kPlayerStatus, to_json(payload), status_sent_);
  max_peak_l_ = 0.0f;
  max_peak_r_ = 0.0f;
}

void Publisher::run_forever() {
  for (;;) {
    std::this_thread::sleep_for(kPassSleep);
    try {
      run_pass();
    } catch (const std::exception& e) {
      logging::get("status")->warn("status pass failed: {}", e.what());
    }
  }
}

bool start_publisher(PublisherParts parts) {
  try {
    // Shared objects are never destroyed, so the thread may keep references to them.
    std::thread([publisher = new Publisher(std::move(parts))] { publisher->run_forever(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace status
