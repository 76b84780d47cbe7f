#include "shell/framework_loader.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/log.hpp"
#include "page_extension/page_extension.hpp"
#include "shell/single_instance.hpp"

namespace shell {

namespace {
auto log() { return logging::get("shell"); }
}  // namespace

std::optional<int> claim_instance(const std::optional<std::filesystem::path>& dir, const app::Hooks& hooks) {
  single_instance::Handover mine{hooks.launch_args, hooks.launch_dir};
  auto claimed = single_instance::claim(dir.value_or(single_instance::default_dir()), mine);
  if (!claimed) {
    log()->warn("single_instance: running without the guard: {}", claimed.error());
    return std::nullopt;
  }
  if (std::holds_alternative<single_instance::HandedOver>(*claimed)) app::exit_process(0);
  return std::get<int>(*claimed);
}

void set_web_process_environment() {
  // The page allocates on every frame its meters draw. JavaScriptCore's generational collector
  // then runs an eden collection every fraction of a second. Each one pushes back the timer
  // that would start a full collection, so a focused page's old generation (each eden's
  // survivors, and the native memory their dead cells hold) is never collected until the
  // engine's heap limits, which scale with the machine's memory, force it: hundreds of MB
  // after an hour. Every collection full keeps the page's few-MB heap at its live size, for
  // about a hundredth of a core.
  ::setenv("JSC_useGenerationalGC", "false", 0);
  // A heap of a few MB is marked as fast by the collector alone as by a team of helper
  // threads, which otherwise spend each collection yielding to one another (over a thousand
  // sched_yield calls a second in the web process while the meters run).
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
}

FrameworkLoader::FrameworkLoader(std::filesystem::path module) : module_(std::move(module)) {
  set_web_process_environment();
}

std::filesystem::path module_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto dir = ec ? std::filesystem::path() : self.parent_path();
  const std::array candidates{dir / kModuleFile, dir / ".." / "lib" / "sorvanta-player" / kModuleFile};
  for (const auto& candidate : candidates)
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return candidates.front();
}

std::expected<void, std::string> FrameworkLoader::build(const app::Description& description, app::App& app,
                                                        app::Hooks hooks) {
  ModuleStart start{claim_instance(std::nullopt, hooks), module_.parent_path() / page_extension::kFolder};
  if (auto claimed = std::exchange(hooks.claimed, nullptr)) claimed();
  if (auto before_window = std::exchange(hooks.before_window, nullptr)) before_window();

  // RTLD_LOCAL: the window's libraries stay out of the global scope the program's own
  // later lookups (LibVLC's plugins among them) search.
  void* module = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load the window module {}: {}", module_.string(), why ? why : ""));
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(module, kModuleEntry));
  if (!entry) return std::unexpected(fmt::format("the window module {} has no {}", module_.string(), kModuleEntry));
  window_ = entry(start);
  return window_->build(description, app, std::move(hooks));
}

int FrameworkLoader::run() { return window_->run(); }

void FrameworkLoader::install_video_view() { window_->install_video_view(); }

}  // namespace shell
