// The whole start-up of the program around the test pages, for the tests that need a real
// process: exit codes, the watchdog, the close request and the second start. `--page=NAME`
// picks the first document; two probe commands let a page report and close its window.

#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "settings/player_prefs.hpp"
#include "shell/framework.hpp"
#include "app/startup.hpp"

namespace test_pages {
std::span<const app::EmbeddedFile> table();
}

namespace {
shell::GtkFramework* framework = nullptr;
}

int main(int argc, char** argv) {
  XInitThreads();
  shell::Options options;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--page=")) options.start_path = "/" + a.substr(7);
    else args.push_back(argv[i]);
  }
  using commands::ArgType;
  using commands::Call;
  using commands::Thread;
  options.extra_commands = {
      {"test_log", Thread::main, {{"text", ArgType::string}},
       [](Call& c) {
         std::printf("%s\n", commands::arg<std::string>(c, "text").c_str());
         std::fflush(stdout);
         return commands::ok();
       }},
      // Changes the volume and closes the window at once, before the preferences writer's
      // quiet period could save it: only the close request can.
      {"test_close", Thread::main, {{"volume", ArgType::u32}},
       [](Call& c) {
         c.app.prefs->set_volume(commands::arg<std::uint32_t>(c, "volume"));
         gtk_window_close(framework->window());
         return commands::ok();
       }},
  };
  framework = new shell::GtkFramework(std::move(options));
  int code = app::run(static_cast<int>(args.size()), args.data(), test_pages::table(), *framework);
  app::exit_process(code);
}
