/*
 * Keeps each window's geometry as one entry of a JSON object keyed by window label. Loading judges
 * every number separately: an unusable size discards the whole entry, an unusable position only
 * the position. Saving reads the file again, replaces one entry and writes everything back.
 */
#include "shell/window_state.hpp"

#include <nlohmann/json.hpp>

#include "settings/config.hpp"

namespace shell {

namespace {

constexpr int kMaxExtent = 32768;

// The value is range-checked as 64 bits before it is narrowed to int. For a width (1 to 32768),
// 1280 passes, while 0, 40000 and 1280.5 give nullopt.
std::optional<int> member(const nlohmann::json& j, const char* key, int lo, int hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::filesystem::path window_state_path() { return config::config_dir() / "window-state.json"; }

std::optional<WindowState> load_window_state(const std::filesystem::path& path, const std::string& label) {
  // config::load_from reads leniently and bounded; anything unusable reads as no state.
  auto all = config::load_from(path);
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(label);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto& j = *it;
  auto w = member(j, "width", 1, kMaxExtent), h = member(j, "height", 1, kMaxExtent);
  if (!w || !h) return std::nullopt;
  WindowState s{*w, *h, member(j, "x", -kMaxExtent, kMaxExtent), member(j, "y", -kMaxExtent, kMaxExtent), false};
  // A position counts only as a pair: x = 40000 with y = 50 clears both, and the size is still
  // used.
  if (!s.x || !s.y) s.x.reset(), s.y.reset();
  if (auto m = j.find("maximized"); m != j.end() && m->is_boolean()) s.maximized = m->get<bool>();
  return s;
}

std::expected<void, std::string> save_window_state(const std::filesystem::path& path, const std::string& label,
                                                   const WindowState& state) {
  // Only window entries are kept (a missing file reads as the settings' default object).
  auto stored = config::load_from(path);
  auto all = nlohmann::json::object();
  if (stored.is_object())
    for (auto& [key, value] : stored.items())
      if (value.is_object()) all[key] = value;
  nlohmann::json entry{{"width", state.width}, {"height", state.height}, {"maximized", state.maximized}};
  // The entry is built afresh, so saving without a full position also drops the one stored
  // earlier.
  if (state.x && state.y) entry["x"] = *state.x, entry["y"] = *state.y;
  all[label] = std::move(entry);
  return config::save_to(path, all);
}

}  // namespace shell
