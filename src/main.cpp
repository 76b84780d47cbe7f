#include <X11/Xlib.h>

#include "app/app.hpp"
#include "shell/framework.hpp"
#include "shell/video_view.hpp"
#include "app/startup.hpp"

namespace ui_files {
std::span<const app::EmbeddedFile> table();
}

int main(int argc, char** argv) {
  // LibVLC draws into our native window from its own threads.
  XInitThreads();
  // Never destroyed: the process ends with _exit after the exit handler.
  shell::Options options;
  options.video_installer = video_view::install;
  auto* framework = new shell::GtkFramework(std::move(options));
  int code = app::run(argc, argv, ui_files::table(), *framework);
  app::exit_process(code);
}
