#pragma once
// The program's own start: the single-instance guard is claimed and the command-line file
// begun before the window's libraries are loaded. GTK, WebKitGTK and everything they pull
// in (about 170 shared libraries, most of them bound at load) live in the window module,
// which is opened only after that, so a file's first sound never waits for them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/startup.hpp"

namespace shell {

// The single-instance claim of a start: a second start hands its arguments to the running
// instance and ends the process here; the first instance gets its listening socket; a guard
// that cannot be set up is logged and the program runs without it (no socket).
std::optional<int> claim_instance(const std::optional<std::filesystem::path>& dir, const app::Hooks& hooks);

// What the window module's entry is given: the instance claim already made, and the folder of
// the page extension beside the module.
struct ModuleStart {
  std::optional<int> instance_listener;
  std::filesystem::path page_extension_dir;
};

// The window module's one exported entry, by name and type.
inline constexpr const char* kModuleEntry = "sorvanta_shell_framework";
using ModuleEntry = app::Framework* (*)(const ModuleStart&);

// File name of the window module.
inline constexpr const char* kModuleFile = "sorvanta-shell.so";

// Where the window module is: beside the program (the build tree), else in
// ../lib/sorvanta-player/ from it (an installed program). Found from the program's own
// file, never from the environment or the working folder.
std::filesystem::path module_path();

// The environment WebKit's web processes inherit, set before the program starts any thread
// (setenv must not race a getenv). A value the user set is left alone.
void set_web_process_environment();

// app::Framework for the program: claims the instance and runs the claimed hook itself,
// then opens the window module and hands everything else to the framework it makes.
class FrameworkLoader final : public app::Framework {
 public:
  // Made on the main thread before any other thread: sets the web processes' environment.
  explicit FrameworkLoader(std::filesystem::path module);

  std::expected<void, std::string> build(const app::Description& description, app::App& app, app::Hooks hooks) override;
  int run() override;
  void install_video_view() override;

 private:
  std::filesystem::path module_;
  // The module stays open for the rest of the process, and so does its framework.
  app::Framework* window_ = nullptr;
};

}  // namespace shell
