#pragma once
// The one media player of the process: one LibVLC instance and at most one LibVLC media
// player at a time. LibVLC opens and decodes files and addresses and draws the picture into
// the video view; its decoded audio never reaches a LibVLC output: the audio callbacks force
// 16-bit stereo at 48 kHz and append every block, as floats, to the output engine's ring.
// The player also owns the sources LibVLC does not receive itself: the udp:// receiver
// behind LibVLC's custom input, and a network-stream session that bypasses LibVLC.
//
// Locking: the player is shared behind one mutex, `VlcPlayer::lock` (the player lock). Every
// operation below runs with it held by its caller (commands, the status publisher, the play
// queue, remote control); no operation takes it itself. The `path` and `aspect` mutexes are
// innermost, each taken alone and briefly. LibVLC's callbacks run on LibVLC's threads and take
// only the engine's ring lock or the udp:// receiver's own locks, never the player lock: that
// is why stop() may wait for LibVLC while the player lock is held.

#include <vlc/vlc.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/queue_player.hpp"
#include "player/audio_bridge.hpp"
#include "player/stream_session.hpp"
#include "player/udp_input.hpp"

namespace audio_output {
class AudioOutputEngine;
}
namespace audio_meter {
class LevelmeterHub;
}
namespace udp_source {
class UdpSource;
}

namespace vlc {

// LibVLC's media-player states, by number.
inline constexpr int kStatePlaying = 3;
inline constexpr int kStatePaused = 4;
inline constexpr int kStateStopped = 5;
inline constexpr int kStateEnded = 6;
inline constexpr int kStateError = 7;

// The fixed start options of the instance. The picture goes to an X11 window (set per media
// player with libvlc_media_player_set_xwindow). That call also resets the media player's own
// "vout" to LibVLC's automatic choice, which would take an OpenGL output (software GL on a
// machine without a GPU) over the X11 one: "--no-xlib" keeps LibVLC's Xlib-based outputs
// (OpenGL over GLX or EGL, VDPAU) out of that choice, so the picture goes out through X11.
inline constexpr const char* kStartOptions[] = {"--no-video-title-show", "--no-sub-autodetect-file",
                                                "--network-caching=1500", "--quiet", "--vout=xcb_x11",
                                                "--no-xlib"};

inline constexpr std::chrono::seconds kUdpSilenceTimeout{5};

// One audio or subtitle track. JSON keys "id", "name", "selected".
struct TrackItem {
  std::int32_t id = 0;
  std::string name;
  bool selected = false;
  friend bool operator==(const TrackItem&, const TrackItem&) = default;
};
nlohmann::ordered_json to_json(const TrackItem& item);

// The player's status, built under the player lock.
struct PlayerStatus {
  std::string file_path;
  std::string aspect_ratio;
  std::vector<TrackItem> audio_tracks;
  std::vector<TrackItem> subtitle_tracks;
  std::int64_t time_ms = 0;
  std::int64_t duration_ms = 0;
  float position = 0.0f;
  float rate = 1.0f;
  std::uint32_t volume = 0;
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
  bool is_playing = false;
  bool is_paused = false;
  bool is_stopped = true;
  bool is_muted = false;
  bool has_video = false;
  bool is_live = false;
};

// What the status publisher reads to judge the end of a playback (under the player lock).
struct PlaybackFacts {
  bool has_media_player = false;
  int state = 0;
  bool reached_playing = false;
  std::int64_t length_ms = 0;
  bool has_stream_target = false;
  bool has_session = false;
  bool session_failed = false;
  std::uint64_t generation = 0;
};

class VlcPlayer : public queue::Player {
 public:
  // Sets VLC_PLUGIN_PATH when a plug-in folder lies beside the program, creates the LibVLC
  // instance with the fixed options and installs the log callback.
  // Error: "failed to initialize LibVLC: {}".
  static std::expected<std::unique_ptr<VlcPlayer>, std::string> create(audio_meter::LevelmeterHub& meter_hub,
                                                                       audio_output::AudioOutputEngine& engine);
  ~VlcPlayer() override;
  VlcPlayer(const VlcPlayer&) = delete;
  VlcPlayer& operator=(const VlcPlayer&) = delete;

  // The player lock. Callers hold it around every operation below.
  std::mutex lock;

  // Stops what plays, then opens `location` (a udp:// address, a URL with "://" or a path)
  // into a new media player; a new generation even when it fails. A load with autoplay of
  // the location begun early takes that playback over instead (see begin_early).
  std::expected<void, std::string> load_file(std::string_view location, bool autoplay) override;
  // Start-up: loads and plays the command-line file before the page exists, so that it
  // sounds at once. The page's own load of it, when it comes next, takes this playback over
  // while it still plays: a new generation, the meters reset, the sound not cut. Any other
  // load or a stop ends it as usual. Begun before the video view exists, the file plays its
  // sound alone (LibVLC opens no window of its own); its picture follows once the view is
  // there (attach_picture).
  std::expected<void, std::string> begin_early(std::string_view location);
  // Whether a location was begun early and not yet taken over, stopped or replaced.
  bool begun_early() const { return !early_.empty(); }
  // Hands a playback that began without a video view to the view installed since: the view
  // becomes LibVLC's window and the first picture track is chosen. A media whose tracks are
  // not known yet gets its picture from a later call (facts() makes one on every pass), at
  // most kPictureWait after it began playing. Nothing without a view or a waiting picture.
  void attach_picture();
  // Unpauses a session; restarts an ended or reloads a stopped file; re-joins a stopped
  // stream; otherwise starts or resumes LibVLC.
  void play();
  // Stops everything that plays; the location, the stream target and the aspect stay.
  void stop();
  // Restarts an ended media in place or reloads a stopped file; true when it did.
  bool restart_if_finished() override;
  // Starts a network stream in place of whatever played. Error: the stream error's JSON.
  std::expected<void, nlohmann::ordered_json> play_stream(std::shared_ptr<const StreamTarget> target);
  void set_aspect_ratio(std::string_view aspect) override;
  // With a media player: back to 0 ms, and the ring emptied.
  void rewind_to_start() override;
  std::string current_file();
  PlayerStatus get_status();

  // Transport, each doing nothing without a media player (pause_media: nor a session).
  void pause_media();
  void seek_time(std::int64_t time_ms);
  void seek_position(float position);
  void step_frame();
  void set_rate(float rate);
  void set_audio_track(std::int32_t id);
  void set_subtitle_track(std::int32_t id);

  // The status publisher's reads; facts() also notes a media player seen playing and hands
  // a waiting picture to the video view (attach_picture).
  PlaybackFacts facts();
  // LibVLC's length and time of the media player; values below 1 count as 0, and both are 0
  // without a media player (a network stream has none).
  std::int64_t length_ms() const;
  std::int64_t time_ms() const;
  // A network-stream target or a udp:// source.
  bool is_live() const;
  std::uint64_t generation() const { return generation_; }
  libvlc_media_player_t* media_player() const { return media_player_; }
  libvlc_instance_t* instance() const { return instance_; }

 private:
  VlcPlayer(audio_meter::LevelmeterHub& meter_hub, audio_output::AudioOutputEngine& engine,
            libvlc_instance_t* instance);
  void reset_output();
  // libvlc_media_player_play; losses of the device before it are not made up for after it.
  // A media opened without its picture is opened anew with it first, once the view exists.
  void start_playing();
  std::expected<void, std::string> open(std::string_view location, bool autoplay, bool without_picture);
  // Gives the media player the video view as its window, with clicks and keys left to the page.
  static void use_video_view(libvlc_media_player_t* media_player, std::uint64_t window);

  std::shared_ptr<const StreamTarget> stream_target_;
  std::unique_ptr<AudioBridgeContext> audio_bridge_;
  audio_meter::LevelmeterHub& meter_hub_;
  audio_output::AudioOutputEngine& engine_;
  libvlc_instance_t* instance_ = nullptr;
  libvlc_media_player_t* media_player_ = nullptr;
  std::mutex path_mutex_;
  std::string path_;
  std::mutex aspect_mutex_;
  std::string aspect_;
  std::unique_ptr<StreamSession> session_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<udp_source::UdpSource> udp_source_;
  bool reached_playing_ = false;
  std::string early_;  // the location begun early, until the next load or stop
  // The media player's media was opened without its picture (":no-video"), there being no
  // video view yet; `picture_waits` until a picture track is chosen or kPictureWait passed.
  bool without_picture_ = false;
  bool picture_waits_ = false;
  std::optional<std::chrono::steady_clock::time_point> picture_deadline_;
};

// How long after a media began playing its picture track may still appear.
inline constexpr std::chrono::seconds kPictureWait{3};

// The first "plugins" folder beside the program, in its parent, or in the parent's
// "Frameworks" folder; `executable` defaults to the running program.
std::optional<std::filesystem::path> vlc_plugin_path(std::optional<std::filesystem::path> executable = std::nullopt);

// "auto" or the empty text restore the media's own aspect; other texts go to LibVLC.
void apply_aspect_ratio(libvlc_media_player_t* media_player, std::string_view aspect);

// LibVLC's log: debug and notice messages go to the "vlc" log at debug level as
// "[LibVLC lvl={}] {}" with the format text itself, never used as a format.
void vlc_log_callback(void* data, int level, const libvlc_log_t* context, const char* format, va_list arguments);

}  // namespace vlc
