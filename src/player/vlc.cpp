#include "player/vlc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// Takes ownership of the list and releases it, so the names are copied out first. A null list
// gives an empty vector. A track without a name is called by its id, for example "Track 2".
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

// Containers that hold sound and never a picture, told by their first bytes: WAVE (RIFF, RF64,
// BW64), AIFF and AIFF-C, FLAC. Anything else, and anything that is not a plain file, is left to
// LibVLC's parse. The open does not wait on a pipe.
bool sound_container(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char head[12] = {};
  // All 12 bytes must arrive: a shorter file counts as no sound container, even when it begins
  // with "fLaC".
  const bool read_whole =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  if (!read_whole) return false;
  // The four bytes between the two tags are the chunk size and are skipped. The second tag matters
  // because RIFF also wraps AVI, which does hold a picture.
  const std::string_view id(head, 4), form(head + 8, 4);
  if ((id == "RIFF" || id == "RF64" || id == "BW64") && form == "WAVE") return true;
  if (id == "FORM" && (form == "AIFF" || form == "AIFC")) return true;
  return id == "fLaC";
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
  // For /opt/app/bin/player the folders tried are /opt/app/bin/plugins, /opt/app/bin/../plugins
  // and /opt/app/bin/../Frameworks/plugins, and the first that exists is returned with its ".."
  // left in. The error_code overloads turn a failed lookup into "not found" instead of an
  // exception.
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
  // LibVLC reads a C string and would stop at the nul, so such a text is ignored and the current
  // aspect stays. The copy below supplies the terminator a string_view lacks.
  if (aspect.find('\0') != std::string_view::npos) return;
  std::string text(aspect);
  libvlc_video_set_aspect_ratio(media_player, text.c_str());
}

void vlc_log_callback(void*, int level, const libvlc_log_t*, const char* format, va_list) {
  if (level >= LIBVLC_WARNING || !format) return;
  // The format text is logged as it is, never expanded: its arguments are not trusted.
  logger().debug("[LibVLC lvl={}] {}", level, text::utf8_lossy(format));
}

// ── the player ──

std::expected<std::unique_ptr<VlcPlayer>, std::string> VlcPlayer::create(audio_meter::LevelmeterHub& meter_hub,
                                                                          audio_output::AudioOutputEngine& engine) {
  // Must come before libvlc_new, which looks for its plug-ins while it creates the instance. The
  // final 1 replaces a value already in the environment; without a folder beside the program that
  // value stays.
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
  // LibVLC's audio callbacks get this context as a bare pointer, so it is set up here once and
  // kept for the player's whole life.
  audio_bridge_->engine = &engine;
}

// The order matters: stop ends the LibVLC threads that use the audio bridge, then the instance
// goes, and the bridge is freed last.
VlcPlayer::~VlcPlayer() {
  stop();
  libvlc_release(instance_);
  audio_bridge_.reset();
}

void VlcPlayer::start_playing() {
  // What the device lost before this start is no reason to cut into the new sound.
  audio_bridge_->stall_seen = engine_.stalled();
  // A media opened without its picture starts without it again: the view gets it back.
  if (without_picture_) {
    // Clearing the deadline makes attach_picture treat its next pass with a view as the first, so
    // the window is set again and the wait starts anew.
    picture_waits_ = true;
    picture_deadline_.reset();
  }
  libvlc_media_player_play(media_player_);
  attach_picture();
}

void VlcPlayer::reset_output() {
  meter_hub_.reset_all();
  engine_.clear_buffer();
}

std::expected<void, std::string> VlcPlayer::begin_early(std::string_view location) {
  // Without a view a picture would get a window of LibVLC's own: the sound begins alone.
  const bool without_picture = video_view::HOST.load() == 0 && !sound_container(std::string(location));
  auto loaded = open(location, true, without_picture);
  // Set only after open returns, because the stop inside open clears early_; a failed load leaves
  // it empty.
  if (loaded) early_ = location;
  return loaded;
}

void VlcPlayer::use_video_view(libvlc_media_player_t* media_player, std::uint64_t window) {
  libvlc_media_player_set_xwindow(media_player, static_cast<std::uint32_t>(window));
  libvlc_video_set_mouse_input(media_player, 0);
  libvlc_video_set_key_input(media_player, 0);
}

// Called again and again until picture_waits_ falls. The first pass with a view hands over the
// window, and every pass looks for a picture track, since LibVLC learns the tracks only while the
// media runs.
void VlcPlayer::attach_picture() {
  if (!media_player_ || !picture_waits_) return;
  const auto window = video_view::HOST.load();
  if (window == 0) return;
  if (!picture_deadline_) use_video_view(media_player_, window);
  const int state = libvlc_media_player_get_state(media_player_);
  const auto now = std::chrono::steady_clock::now();
  // Until playing or paused is seen, each pass moves the deadline on, so slow opening does not use
  // up the wait. With passes at 0 s, 1 s and 2 s and playing first seen at 2 s, the deadline stays
  // at 1 + 3 = 4 s.
  if (!picture_deadline_ || (state != kStatePlaying && state != kStatePaused && !reached_playing_))
    picture_deadline_ = now + kPictureWait;
  int picture = -1;
  if (libvlc_track_description_t* tracks = libvlc_video_get_track_description(media_player_)) {
    // LibVLC lists a "Disable" entry with id -1 among the tracks; the first id of 0 or more is a
    // real picture.
    for (auto* t = tracks; t; t = t->p_next)
      if (t->i_id >= 0) {
        picture = t->i_id;
        break;
      }
    libvlc_track_description_list_release(tracks);
  }
  // If LibVLC refuses the track, the picture keeps waiting and the next pass tries again, until
  // the media ends, fails or the deadline passes.
  if (picture >= 0 && libvlc_video_set_track(media_player_, picture) == 0) picture_waits_ = false;
  else if (state == kStateEnded || state == kStateError || now >= *picture_deadline_) picture_waits_ = false;
}

std::expected<void, std::string> VlcPlayer::load_file(std::string_view location, bool autoplay) {
  return open(location, autoplay, false);
}

std::expected<void, std::string> VlcPlayer::open(std::string_view location, bool autoplay, bool without_picture) {
  if (autoplay && media_player_ && !early_.empty() && location == early_) {
    // Cleared before the state is checked, so a playback is taken over at most once; one that has
    // already ended or failed falls through to a full load.
    early_.clear();
    const int state = libvlc_media_player_get_state(media_player_);
    if (state != kStateEnded && state != kStateError) {
      // The same steps as a load, but the media player and its sound carry on.
      stream_target_.reset();
      // The new generation lets a reader of facts tell this load from the early one, although the
      // media player is the same.
      ++generation_;
      reached_playing_ = false;
      {
        std::lock_guard aspect_lock(aspect_mutex_);
        apply_aspect_ratio(media_player_, aspect_);
      }
      meter_hub_.reset_all();
      attach_picture();
      return {};
    }
  }
  stop();
  stream_target_.reset();
  ++generation_;
  reached_playing_ = false;

  // LibVLC would take the text only up to the nul and open something else. The position counts
  // from 0, so "a", nul, "b" reports 1.
  if (auto nul = location.find('\0'); nul != std::string_view::npos)
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  const std::string text(location);

  libvlc_media_t* media = nullptr;
  if (udp_source::is_udp_url(text)) {
    auto address = udp_source::check_udp_url(text);
    if (!address) return std::unexpected(address.error().message());
    auto source = std::make_shared<udp_source::UdpSource>(*address, kUdpSilenceTimeout);
    // An address of numbers opens here, so a taken port fails the load itself. A name is
    // looked up by LibVLC's input thread when it opens the source: the caller holds the
    // player lock and may be the main thread, and a name server may never answer.
    if (!address->needs_lookup()) {
      if (auto resolved = source->resolve(); !resolved) return std::unexpected(resolved.error().message());
      if (auto opened = source->open(); !opened) return std::unexpected(opened.error().message());
    }
    // LibVLC holds only a bare pointer to the source; udp_source_ keeps it alive until stop has
    // ended the media player.
    media = libvlc_media_new_callbacks(instance_, udp_open_cb, udp_read_cb, nullptr, udp_close_cb, source.get());
    udp_source_ = std::move(source);
  } else if (text.find("://") != std::string::npos) {
    media = libvlc_media_new_location(instance_, text.c_str());
  } else {
    media = libvlc_media_new_path(instance_, text.c_str());
  }
  if (!media) return std::unexpected("failed to create media for: " + text);
  const auto window = video_view::HOST.load();
  // The view may have been installed since begin_early looked; the media then opens with its
  // picture after all.
  without_picture = without_picture && window == 0;
  if (without_picture) libvlc_media_add_option(media, ":no-video");

  auto* mp = libvlc_media_player_new_from_media(media);
  // The media player holds its own reference to the media, so ours is given up here whether or not
  // the player was created.
  libvlc_media_release(media);
  if (!mp) return std::unexpected(std::string("failed to create media player"));

  if (window) use_video_view(mp, window);
  without_picture_ = picture_waits_ = without_picture;
  picture_deadline_.reset();
  // The callbacks must be in place before playback starts, because LibVLC chooses its audio output
  // then.
  libvlc_audio_set_format_callbacks(mp, audio_format_cb, cleanup_cb);
  libvlc_audio_set_callbacks(mp, audio_play_cb, audio_pause_cb, audio_resume_cb, audio_flush_cb, audio_drain_cb,
                             audio_bridge_.get());
  {
    std::lock_guard aspect_lock(aspect_mutex_);
    apply_aspect_ratio(mp, aspect_);
  }
  media_player_ = mp;
  {
    // Reached only when the load succeeded: after a failed one path_ still names the former file,
    // which restart_if_finished would reload.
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
    // restart_if_finished starts the playback itself when it answers true; otherwise a media
    // player that is paused, stopped or not yet started goes on here.
    if (!restart_if_finished() && media_player_) start_playing();
    return;
  }
  // stop leaves stream_target_ in place and a failed start does not replace it, so a later play
  // can try the same stream again.
  auto target = stream_target_;
  if (auto started = play_stream(target); !started)
    logger().warn("play: re-joining the network stream '{}' failed: {}", target->name(), started.error().dump());
}

void VlcPlayer::stop() {
  early_.clear();
  if (auto session = std::move(session_)) session->stop_and_join();
  // Must precede the LibVLC stop below, which waits for the input thread: after shutdown a read
  // blocked on a silent stream answers -1 and that thread can finish.
  if (udp_source_) udp_source_->shutdown();
  if (media_player_) {
    // The flag covers the blocking stop and is lowered only once the media player is gone, so the
    // next one starts with it down.
    audio_bridge_->interrupt = true;
    libvlc_media_player_stop(media_player_);
    libvlc_media_player_release(media_player_);
    media_player_ = nullptr;
    audio_bridge_->interrupt = false;
  }
  without_picture_ = picture_waits_ = false;
  // Dropped only now, as LibVLC's callbacks could use the source until its media player had
  // stopped.
  udp_source_.reset();
  // Emptying the ring comes last, when neither a session nor a LibVLC callback can append old
  // sound behind it.
  reset_output();
}

// Without a media player the file in path_ is loaded anew; an ended one is restarted in place. A
// network stream, an empty path or any other state, such as paused or failed, changes nothing and
// answers false.
bool VlcPlayer::restart_if_finished() {
  if (stream_target_) return false;
  if (!media_player_) {
    std::string location = current_file();
    if (location.empty()) return false;
    return load_file(location, true).has_value();
  }
  if (libvlc_media_player_get_state(media_player_) == kStateEnded) {
    audio_bridge_->interrupt = true;
    // LibVLC does not play again straight from the ended state; it has to be stopped first.
    libvlc_media_player_stop(media_player_);
    audio_bridge_->interrupt = false;
    engine_.clear_buffer();
    meter_hub_.reset_all();
    start_playing();
    return true;
  }
  return false;
}

std::expected<void, nlohmann::ordered_json> VlcPlayer::play_stream(std::shared_ptr<const StreamTarget> target) {
  // Runs before the target is checked or started, so an error leaves silence, not the former
  // playback. The path, stream target and generation change only on success.
  stop();
  if (!target) return std::unexpected(nlohmann::ordered_json{{"kind", "notFound"}});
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
  // The text is remembered even without a media player, so that the next open applies it.
  std::lock_guard aspect_lock(aspect_mutex_);
  aspect_ = std::string(aspect);
}

void VlcPlayer::rewind_to_start() {
  if (!media_player_) return;
  libvlc_media_player_set_time(media_player_, 0);
  // The ring still holds sound decoded before the jump; it is dropped so that it is not heard
  // after it.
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
  // A stream has no length, position or tracks here, so those keep their defaults. With neither a
  // stream nor a media player, the defaults report "stopped".
  if (stream_target_) {
    // A session that hears nothing of its stream (the failure the status publisher reports)
    // is not shown as playing.
    s.is_playing = session_ && !session_->paused() && !session_->failed();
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
    // LibVLC answers -1 when it has no time or length, which is shown as 0; the clamp does the
    // same for the position.
    if (s.time_ms < 1) s.time_ms = 0;
    s.duration_ms = libvlc_media_player_get_length(mp);
    if (s.duration_ms < 1) s.duration_ms = 0;
    s.position = std::clamp(libvlc_media_player_get_position(mp), 0.0f, 1.0f);
    s.rate = libvlc_media_player_get_rate(mp);
    unsigned width = 0, height = 0;
    bool sized = libvlc_video_get_size(mp, 0, &width, &height) == 0;
    s.video_width = width;
    s.video_height = height;
    // Either sign is enough: a listed picture track, or a picture size that is known and not zero.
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
  attach_picture();
  PlaybackFacts f;
  f.has_media_player = media_player_ != nullptr;
  if (media_player_) {
    f.state = libvlc_media_player_get_state(media_player_);
    // Noted here and in get_status, whichever sees it first, and kept after the state moves on, so
    // an end can be told from a media that never played.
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
  // An ended media cannot seek, so it is restarted first. This may also create the media player by
  // reloading the file, which is why the null check comes after it.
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

std::int64_t VlcPlayer::length_ms() const {
  return media_player_ ? std::max<std::int64_t>(libvlc_media_player_get_length(media_player_), 0) : 0;
}

std::int64_t VlcPlayer::time_ms() const {
  return media_player_ ? std::max<std::int64_t>(libvlc_media_player_get_time(media_player_), 0) : 0;
}

void VlcPlayer::step_frame() {
  if (media_player_) libvlc_media_player_next_frame(media_player_);
}

void VlcPlayer::set_rate(float rate) {
  if (!media_player_) return;
  // Written so that NaN fails the comparison and gives 0.25; a rate of 10 becomes 4.
  float r = rate >= 0.25f ? std::min(rate, 4.0f) : 0.25f;
  libvlc_media_player_set_rate(media_player_, r);
}

// Takes the ids that get_status lists; -1 turns the track off in LibVLC, here as for subtitles.
void VlcPlayer::set_audio_track(std::int32_t id) {
  if (media_player_) libvlc_audio_set_track(media_player_, id);
}

void VlcPlayer::set_subtitle_track(std::int32_t id) {
  if (media_player_) libvlc_video_set_spu(media_player_, id);
}

}  // namespace vlc
