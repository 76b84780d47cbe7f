#include <X11/Xlib.h>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "shell/framework_loader.hpp"

namespace ui_files {
std::span<const app::EmbeddedFile> table();
}

int main(int argc, char** argv) {
  // LibVLC draws into our native window from its own threads.
  XInitThreads();
  // Never destroyed: the process ends with _exit after the exit handler.
  auto* framework = new shell::FrameworkLoader(shell::module_path());
  int code = app::run(argc, argv, ui_files::table(), *framework);
  app::exit_process(code);
}
