#include "player/vlc.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "player/udp_source.hpp"
#include "player/video_view.hpp"

namespace vlc {
namespace {

// Never destroyed: LibVLC's threads may still log while the process exits.
spdlog::logger& logger() {
  static auto* l = new std::shared_ptr<spdlog::logger>(logging::get("vlc"));
  return **l;
}

std::vector<TrackItem> track_list(libvlc_track_description_t* list, int current) {
  std::vector<TrackItem> out;
  for (auto* it = list; it; it = it->p_next) {
    TrackItem t;
    t.id = it->i_id;
    t.name = it->psz_name ? text::utf8_lossy(it->psz_name) : "Track " + std::to_string(it->i_id);
    t.selected = it->i_id == current;
    out.push_back(std::move(t));
  }
  if (list) libvlc_track_description_list_release(list);
  return out;
}

void cleanup_cb(void*) {}

}  // namespace

// ── records ──

nlohmann::ordered_json to_json(const TrackItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["name"] = item.name;
  j["selected"] = item.selected;
  return j;
}

// ── free functions ──

std::optional<std::filesystem::path> vlc_plugin_path(std::optional<std::filesystem::path> executable) {
  if (!executable) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    executable = self;
  }
  auto dir = executable->parent_path();
  const std::filesystem::path candidates[] = {dir / "plugins", dir / ".." / "plugins",
                                              dir / ".." / "Frameworks" / "plugins"};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(c, ec)) return c;
  }
  return std::nullopt;
}

void apply_aspect_ratio(libvlc_media_player_t* media_player, std::string_view aspect) {
  if (!media_player) return;
  if (aspect.empty() || aspect == "auto") {
    libvlc_video_set_aspect_ratio(media_player, nullptr);
    return;
  }
  if (aspect.find('\0') != std::string_view::npos) return;
  std::string text(aspect);
  libvlc_video_set_aspect_ratio(media_player, text.c_str());
}

void vlc_log_callback(void*, int level, const libvlc_log_t*, const char* format, va_list) {
  if (level >= LIBVLC_WARNING || !format) return;
  // The format text is logged as it is, never expanded: its arguments are not trusted.
  logger().debug("[LibVLC lvl={}] {}", level, text::utf8_lossy(format));
}

// ── udp:// custom input ──

int udp_open_cb(void* opaque, void** data, std::uint64_t* size) {
  auto* source = static_cast<udp_source::UdpSource*>(opaque);
  if (!source) return -1;
  auto opened = source->open();
  if (!opened) {
    logger().warn("udp://: cannot open: {}", opened.error().message());
    return -1;
  }
  if (data) *data = opaque;
  if (size) *size = UINT64_MAX;
  return 0;
}

ssize_t udp_read_cb(void* opaque, unsigned char* buffer, size_t length) {
  auto* source = static_cast<udp_source::UdpSource*>(opaque);
  if (!source) return -1;
  try {
    return static_cast<ssize_t>(source->read(buffer, length));
  } catch (...) {
    return -1;
  }
}

void udp_close_cb(void* opaque) {
  if (auto* source = static_cast<udp_source::UdpSource*>(opaque)) source->close();
}

// ── audio callbacks ──

void s16_to_float(const std::int16_t* in, std::size_t n, float* out) {
  constexpr float kScale = 1.0f / 32768.0f;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * kScale;
}

int audio_format_cb(void**, char* format, unsigned* rate, unsigned* channels) {
  if (!format || !rate || !channels) return -1;
  std::memcpy(format, "S16N", 4);
  *rate = 48000;
  *channels = 2;
  return 0;
}

namespace {

// Microseconds by which a block stamped `pts` would come out early (positive) or late
// (negative) if it were appended now.
std::chrono::microseconds offset_now(const audio_output::AudioOutputEngine& engine, std::int64_t pts) {
  const auto lead = std::chrono::microseconds(pts - libvlc_clock());
  return lead - std::chrono::duration_cast<std::chrono::microseconds>(engine.output_delay());
}

bool before(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() < deadline; }

}  // namespace

std::size_t pace_block(AudioBridgeContext& bridge, std::int64_t pts, std::size_t samples) {
  auto& engine = *bridge.engine;
  const auto give_up = std::chrono::steady_clock::now() + kMaxBlockWait;
  auto offset = offset_now(engine, pts);
  if (offset > kSyncTolerance && (engine.buffered() == 0 || offset > kGapTolerance)) {
    // Early, at the start of a programme or after a gap in the time stamps: hold it to its
    // moment; the device plays silence meanwhile.
    while (!bridge.interrupt.load() && before(give_up) && (offset = offset_now(engine, pts)).count() > 0)
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(offset, std::chrono::milliseconds(10)));
  }
  // Room in the ring, but never past the block's own time stamp while the device plays.
  while (!bridge.interrupt.load() && before(give_up) && engine.buffered() + samples > kRingHeadroom &&
         (pts > libvlc_clock() || !engine.device_pulling()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // After the server ran dry everything queued is heard later by as long as it stood still:
  // the oldest queued sound (late as well) gives way first, then the block's start. A
  // device that is not pulling would gain nothing from it.
  const auto stalled = engine.stalled();
  const auto debt = std::chrono::duration_cast<std::chrono::microseconds>(stalled - bridge.stall_seen.load());
  if (debt < kSyncTolerance || !engine.device_pulling()) return 0;
  bridge.stall_seen = stalled;
  const auto late_frames = static_cast<std::size_t>(debt.count()) * 48 / 1000;
  const std::size_t dropped = engine.drop_oldest(2 * late_frames);
  const std::size_t skip = std::min(2 * late_frames - dropped, samples);
  engine.note_late_block(dropped + skip);
  return skip;
}

void audio_play_cb(void* opaque, const void* samples, unsigned count, int64_t pts) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (!bridge || !bridge->engine || !samples || count == 0) return;
  const std::size_t n = static_cast<std::size_t>(count) * 2;
  const std::size_t skip = pts > 0 ? pace_block(*bridge, pts, n) : 0;
  if (skip >= n) return;
  std::vector<float> buffer(n - skip);
  s16_to_float(static_cast<const std::int16_t*>(samples) + skip, buffer.size(), buffer.data());
  bridge->engine->push_samples(buffer);
}

void audio_pause_cb(void*, int64_t) {}

void audio_flush_cb(void* opaque, int64_t) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (bridge && bridge->engine) bridge->engine->clear_buffer();
}

void audio_drain_cb(void* opaque) {
  auto* bridge = static_cast<AudioBridgeContext*>(opaque);
  if (!bridge || !bridge->engine) return;
  auto& engine = *bridge->engine;
  const auto give_up = std::chrono::steady_clock::now() + kMaxDrainWait;
  while (!bridge->interrupt.load() && engine.buffered() > 0 && before(give_up))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Then the device's own queue: the last samples went out with the latest device buffer,
  // and the device keeps running on silence after them.
  const auto heard = std::chrono::steady_clock::now() + engine.device_delay();
  while (!bridge->interrupt.load() && before(std::min(heard, give_up)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine.report_losses();
}

// ── the player ──

std::expected<std::unique_ptr<VlcPlayer>, std::string> VlcPlayer::create(audio_meter::LevelmeterHub& meter_hub,
                                                                          audio_output::AudioOutputEngine& engine) {
  if (auto plugins = vlc_plugin_path()) ::setenv("VLC_PLUGIN_PATH", text::utf8_lossy(plugins->string()).c_str(), 1);
  auto* instance = libvlc_new(static_cast<int>(std::size(kStartOptions)), kStartOptions);
  if (!instance) {
    const char* message = libvlc_errmsg();
    return std::unexpected("failed to initialize LibVLC: " + (message ? text::utf8_lossy(message) : "unknown error"));
  }
  libvlc_log_set(instance, vlc_log_callback, nullptr);
  return std::unique_ptr<VlcPlayer>(new VlcPlayer(meter_hub, engine, instance));
}

VlcPlayer::VlcPlayer(audio_meter::LevelmeterHub& meter_hub, audio_output::AudioOutputEngine& engine,
                     libvlc_instance_t* instance)
    : audio_bridge_(std::make_unique<AudioBridgeContext>()),
      meter_hub_(meter_hub),
      engine_(engine),
      instance_(instance) {
  audio_bridge_->engine = &engine;
}

VlcPlayer::~VlcPlayer() {
  stop();
  libvlc_release(instance_);
  audio_bridge_.reset();
}

void VlcPlayer::start_playing() {
  // What the device lost before this start is no reason to cut into the new sound.
  audio_bridge_->stall_seen = engine_.stalled();
  libvlc_media_player_play(media_player_);
}

void VlcPlayer::reset_output() {
  meter_hub_.reset_all();
  engine_.clear_buffer();
}

std::expected<void, std::string> VlcPlayer::load_file(std::string_view location, bool autoplay) {
  stop();
  stream_target_.reset();
  ++generation_;
  reached_playing_ = false;

  if (auto nul = location.find('\0'); nul != std::string_view::npos)
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  const std::string text(location);

  libvlc_media_t* media = nullptr;
  if (udp_source::is_udp_url(text)) {
    auto target = udp_source::parse_udp_url(text);
    if (!target) return std::unexpected(target.error().message());
    auto source = std::make_shared<udp_source::UdpSource>(*target, kUdpSilenceTimeout);
    if (auto opened = source->open(); !opened) return std::unexpected(opened.error().message());
    media = libvlc_media_new_callbacks(instance_, udp_open_cb, udp_read_cb, nullptr, udp_close_cb, source.get());
    udp_source_ = std::move(source);
  } else if (text.find("://") != std::string::npos) {
    media = libvlc_media_new_location(instance_, text.c_str());
  } else {
    media = libvlc_media_new_path(instance_, text.c_str());
  }
  if (!media) return std::unexpected("failed to create media for: " + text);

  auto* mp = libvlc_media_player_new_from_media(media);
  libvlc_media_release(media);
  if (!mp) return std::unexpected(std::string("failed to create media player"));

  if (auto window = video_view::HOST.load()) {
    libvlc_media_player_set_xwindow(mp, static_cast<std::uint32_t>(window));
    // Clicks and keys over the picture belong to the page beneath.
    libvlc_video_set_mouse_input(mp, 0);
    libvlc_video_set_key_input(mp, 0);
  }
  libvlc_audio_set_format_callbacks(mp, audio_format_cb, cleanup_cb);
  libvlc_audio_set_callbacks(mp, audio_play_cb, audio_pause_cb, audio_pause_cb, audio_flush_cb, audio_drain_cb,
                             audio_bridge_.get());
  {
    std::lock_guard aspect_lock(aspect_mutex_);
    apply_aspect_ratio(mp, aspect_);
  }
  media_player_ = mp;
  {
    std::lock_guard path_lock(path_mutex_);
    path_ = text;
  }
  reset_output();
  if (autoplay) start_playing();
  return {};
}

void VlcPlayer::play() {
  if (session_) {
    session_->set_paused(false);
    return;
  }
  if (!stream_target_) {
    if (!restart_if_finished() && media_player_) start_playing();
    return;
  }
  auto target = stream_target_;
  if (auto started = play_stream(target); !started)
    logger().warn("play: re-joining the network stream '{}' failed: {}", target->name(), started.error().dump());
}

void VlcPlayer::stop() {
  if (auto session = std::move(session_)) session->stop_and_join();
  if (udp_source_) udp_source_->shutdown();
  if (media_player_) {
    audio_bridge_->interrupt = true;
    libvlc_media_player_stop(media_player_);
    libvlc_media_player_release(media_player_);
    media_player_ = nullptr;
    audio_bridge_->interrupt = false;
  }
  udp_source_.reset();
  reset_output();
}

bool VlcPlayer::restart_if_finished() {
  if (stream_target_) return false;
  if (!media_player_) {
    std::string location = current_file();
    if (location.empty()) return false;
    return load_file(location, true).has_value();
  }
  if (libvlc_media_player_get_state(media_player_) == kStateEnded) {
    audio_bridge_->interrupt = true;
    libvlc_media_player_stop(media_player_);
    audio_bridge_->interrupt = false;
    engine_.clear_buffer();
    meter_hub_.reset_all();
    start_playing();
    return true;
  }
  return false;
}

std::expected<void, nlohmann::json> VlcPlayer::play_stream(std::shared_ptr<const StreamTarget> target) {
  stop();
  if (!target) return std::unexpected(nlohmann::json{{"kind", "notFound"}});
  auto session = target->start(engine_);
  if (!session) return std::unexpected(session.error());
  {
    std::lock_guard path_lock(path_mutex_);
    path_ = target->name();
  }
  meter_hub_.reset_all();
  session_ = std::move(*session);
  stream_target_ = std::move(target);
  ++generation_;
  return {};
}

void VlcPlayer::set_aspect_ratio(std::string_view aspect) {
  if (media_player_) apply_aspect_ratio(media_player_, aspect);
  std::lock_guard aspect_lock(aspect_mutex_);
  aspect_ = std::string(aspect);
}

void VlcPlayer::rewind_to_start() {
  if (!media_player_) return;
  libvlc_media_player_set_time(media_player_, 0);
  engine_.clear_buffer();
}

std::string VlcPlayer::current_file() {
  std::lock_guard path_lock(path_mutex_);
  return path_;
}

bool VlcPlayer::is_live() const { return stream_target_ != nullptr || udp_source_ != nullptr; }

PlayerStatus VlcPlayer::get_status() {
  PlayerStatus s;
  s.file_path = current_file();
  {
    std::lock_guard aspect_lock(aspect_mutex_);
    s.aspect_ratio = aspect_;
  }
  if (stream_target_) {
    s.is_playing = session_ && !session_->paused();
    s.is_paused = session_ && session_->paused();
    s.is_stopped = !session_;
    s.time_ms = session_ ? session_->elapsed_ms() : 0;
    s.is_live = true;
  } else if (media_player_) {
    auto* mp = media_player_;
    int state = libvlc_media_player_get_state(mp);
    s.is_playing = state == kStatePlaying;
    s.is_paused = state == kStatePaused;
    s.is_stopped = state == kStateStopped || state == kStateEnded;
    if (state == kStatePlaying) reached_playing_ = true;
    s.time_ms = libvlc_media_player_get_time(mp);
    if (s.time_ms < 1) s.time_ms = 0;
    s.duration_ms = libvlc_media_player_get_length(mp);
    if (s.duration_ms < 1) s.duration_ms = 0;
    s.position = std::clamp(libvlc_media_player_get_position(mp), 0.0f, 1.0f);
    s.rate = libvlc_media_player_get_rate(mp);
    unsigned width = 0, height = 0;
    bool sized = libvlc_video_get_size(mp, 0, &width, &height) == 0;
    s.video_width = width;
    s.video_height = height;
    s.has_video = libvlc_video_get_track_count(mp) >= 1 || (sized && width != 0 && height != 0);
    s.audio_tracks = track_list(libvlc_audio_get_track_description(mp), libvlc_audio_get_track(mp));
    s.subtitle_tracks = track_list(libvlc_video_get_spu_description(mp), libvlc_video_get_spu(mp));
    s.is_live = udp_source_ != nullptr;
  }
  s.volume = engine_.volume.load();
  s.is_muted = engine_.muted.load();
  return s;
}

PlaybackFacts VlcPlayer::facts() {
  PlaybackFacts f;
  f.has_media_player = media_player_ != nullptr;
  if (media_player_) {
    f.state = libvlc_media_player_get_state(media_player_);
    if (f.state == kStatePlaying) reached_playing_ = true;
    if (f.state == kStateEnded) f.length_ms = libvlc_media_player_get_length(media_player_);
  }
  f.reached_playing = reached_playing_;
  f.has_stream_target = stream_target_ != nullptr;
  f.has_session = session_ != nullptr;
  f.session_failed = session_ && session_->failed();
  f.generation = generation_;
  return f;
}

// ── transport ──

void VlcPlayer::pause_media() {
  if (session_) session_->set_paused(!session_->paused());
  else if (media_player_) libvlc_media_player_pause(media_player_);
}

void VlcPlayer::seek_time(std::int64_t time_ms) {
  restart_if_finished();
  if (!media_player_) return;
  libvlc_media_player_set_time(media_player_, std::max<std::int64_t>(time_ms, 0));
  engine_.clear_buffer();
}

void VlcPlayer::seek_position(float position) {
  restart_if_finished();
  if (!media_player_) return;
  // NaN compares false both ways: it seeks to the start.
  float p = position >= 0.0f ? std::min(position, 1.0f) : 0.0f;
  libvlc_media_player_set_position(media_player_, p);
  engine_.clear_buffer();
}

void VlcPlayer::step_frame() {
  if (media_player_) libvlc_media_player_next_frame(media_player_);
}

void VlcPlayer::set_rate(float rate) {
  if (!media_player_) return;
  float r = rate >= 0.25f ? std::min(rate, 4.0f) : 0.25f;
  libvlc_media_player_set_rate(media_player_, r);
}

void VlcPlayer::set_audio_track(std::int32_t id) {
  if (media_player_) libvlc_audio_set_track(media_player_, id);
}

void VlcPlayer::set_subtitle_track(std::int32_t id) {
  if (media_player_) libvlc_video_set_spu(media_player_, id);
}

}  // namespace vlc
