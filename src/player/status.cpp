/*
 * Runs the publisher's passes and builds what they send. Each pass takes one meter snapshot, feeds
 * LiveFeed and decides whether the levels are worth sending; on a status pass those levels travel
 * on into the status work, which first settles an end or failure and then reads the player again
 * for the status event. Whether an event goes out depends on the playing flag left by the latest
 * status pass and on the last payload kept for each event. All of this state belongs to the
 * publisher's one thread and has no lock.
 */
#include "player/status.hpp"

#include <thread>

#include "audio/audio_meter.hpp"
#include "base/log.hpp"
#include "commands/event_names.hpp"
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

bool looping(const player_prefs::PlayerPrefs* prefs) { return prefs && prefs->looping(); }

// What a status pass puts into LiveFeed.
PlayerView view_of(const StatusPayload& payload, bool fullscreen) {
  const auto& s = payload.status;
  PlayerView v;
  v.file = s.file_path;
  v.position_ms = s.time_ms;
  v.duration_ms = s.duration_ms;
  v.volume = s.volume;
  v.playing = s.is_playing;
  v.paused = s.is_paused;
  v.muted = s.is_muted;
  v.loop = payload.is_looping;
  v.fullscreen = fullscreen;
  return v;
}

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
  // The key is written even without an index, as null, so the key set never varies.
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
  // Both functions keep the bare pointer, so the queue must outlive every copy of the link.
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
  // An empty queue never reports an index, even if the queue still names one.
  p.queue_index = position.length > 0 ? position.index : std::nullopt;
  p.is_looping = looping(prefs);
  return p;
}

void Publisher::run_pass() {
  auto snapshot = parts_.meter_hub.snapshot_and_reset_interval();
  auto levels = meter_pass(snapshot);
  // The count starts at 1, so passes 1 and 2 handle only the meters and pass 3 is the first to
  // read the player.
  if (tick_ % 3 == 0) {
    status_pass(std::move(levels));
  } else if (levels) {
    send({{events::kLevels, *levels}});
  }
  ++tick_;
}

std::optional<nlohmann::ordered_json> Publisher::meter_pass(const audio_meter::MeterPayload& snapshot) {
  // LiveFeed is fed before the sending decision, so its readers get values that the page is
  // spared.
  parts_.live_feed.put_meters(snapshot.l, snapshot.r, snapshot.lufs, snapshot.lufs_integrated);
  auto levels = audio_meter::to_json(snapshot);
  if (!due(levels, levels_sent_)) return std::nullopt;
  return levels;
}

// A true answer while nothing plays also records the payload as sent, so the caller must then send
// it. A payload that cannot be dumped, such as one with a path that is not valid UTF-8, counts as
// not due.
bool Publisher::due(const nlohmann::ordered_json& payload, Sent& sent) {
  try {
    if (playing_) {
      sent.any = false;  // the first event once playback stops goes out whatever it holds
      return true;
    }
    const auto answered = commands::ANSWERED.load();
    auto text = payload.dump();
    if (sent.any && answered == sent.answered && text == sent.payload) return false;
    sent = {std::move(text), answered, true};
    return true;
  } catch (...) {
    return false;
  }
}

void Publisher::status_pass(std::optional<nlohmann::ordered_json> levels) {
  auto& player = parts_.player;
  vlc::PlaybackFacts facts;
  {
    std::lock_guard lock(player.lock);
    facts = player.facts();
  }
  Verdict verdict = judge(facts);
  if (tracker_.decide(verdict)) {
    if (levels) send({{events::kLevels, *levels}});
    // Emptied so that the branches at the end of the pass do not send the same levels twice.
    levels.reset();
    act_on_end(verdict, player, parts_.events, parts_.queue.on_finished, looping(parts_.prefs));
  }

  // Read only after the end was acted on, so the status shows the player as that step left it, not
  // the facts judged above.
  StatusPayload payload = read_status(player, parts_.queue, parts_.prefs);
  parts_.live_feed.put_status(view_of(payload, parts_.fullscreen && parts_.fullscreen->value.load()));
  if (parts_.push_view) parts_.push_view(parts_.live_feed.take(Reader::control_api));
  // Set before the status is judged: on the pass that first sees a pause, the status is already
  // compared as quiet. It still goes out, because the last playing pass cleared its record; an
  // equal one on the next status pass is held back.
  playing_ = payload.status.is_playing;
  const auto status = to_json(payload);
  const bool status_due = due(status, status_sent_);
  if (levels && status_due) {
    send({{events::kLevels, *levels}, {events::kPlayerStatus, status}});
  } else if (levels) {
    send({{events::kLevels, *levels}});
  } else if (status_due) {
    send({{events::kPlayerStatus, status}});
  }
}

// A delivery that throws is dropped, so the rest of the pass still runs.
void Publisher::send(std::initializer_list<app::EventSink::Event> out) {
  try {
    if (out.size() == 1) {
      parts_.events.emit(out.begin()->name, out.begin()->payload);
    } else {
      parts_.events.emit_together({out.begin(), out.size()});
    }
  } catch (...) {
  }
}

void Publisher::run_forever() {
  for (;;) {
    // The sleep comes on top of the time the pass takes, so the period is somewhat longer than 33
    // ms.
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
