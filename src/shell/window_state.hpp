#pragma once
// The main window's size, position and maximized state between runs, in window-state.json
// beside settings.json. Visibility and full screen are never remembered.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shell {

struct WindowState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
};

std::filesystem::path window_state_path();  // config::config_dir() / "window-state.json"

// The stored state of `label`; nullopt for a missing, broken or implausible file.
std::optional<WindowState> load_window_state(const std::filesystem::path& path, const std::string& label);
// Replaces the state of `label`, keeping other windows' entries.
std::expected<void, std::string> save_window_state(const std::filesystem::path& path, const std::string& label,
                                                   const WindowState& state);

}  // namespace shell
