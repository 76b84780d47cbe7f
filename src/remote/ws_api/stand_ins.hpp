#pragma once
// Stand-ins for the player-control interface and the remote settings error until the
// remote-control core lands beside this module; the same names and shapes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "player/status.hpp"

namespace osc {

struct PlayerView {
  std::int64_t position_ms = 0;
  std::int64_t duration_ms = 0;
  std::uint32_t volume = 0;
  bool playing = false;
  bool paused = false;
  bool muted = false;
  bool loop = false;
  bool fullscreen = false;
};

// The one player-control interface of both remote services. Any thread may call it.
class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual void seek_ms(std::int64_t ms) = 0;
  virtual void skip_ms(std::int64_t delta) = 0;
  virtual void step_frame() = 0;
  virtual void set_volume(std::uint32_t percent) = 0;
  virtual void set_mute(bool on) = 0;
  virtual void set_loop(bool on) = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void reset_meters() = 0;
  virtual std::expected<void, std::string> load_file(std::string_view path, bool autoplay) = 0;
  virtual PlayerView view() = 0;
  virtual MeterView take_meters() = 0;
};

}  // namespace osc

namespace remote_access {

struct SettingError {
  struct Port {};
  struct Save {
    std::string message;
  };
  std::variant<Port, Save> kind;
};

inline nlohmann::ordered_json to_json(const SettingError& e) {
  if (const auto* save = std::get_if<SettingError::Save>(&e.kind))
    return nlohmann::ordered_json{{"kind", "save"}, {"message", save->message}};
  return nlohmann::ordered_json{{"kind", "port"}};
}

inline std::string to_text(const SettingError& e) {
  if (const auto* save = std::get_if<SettingError::Save>(&e.kind))
    return "Save { message: " + nlohmann::json(save->message).dump() + " }";
  return "Port";
}

}  // namespace remote_access
