// Start-up: the argument scan and the watchdog's message.

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "control/main_window.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(StartupScan, TheFirstArgumentThatIsNoOptionEndsTheScan) {
  const fs::path cwd = "/work/dir";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"-x", "movie.mp4"}, "/work/dir/movie.mp4"},
      {{"movie.mp4", "other.mp4"}, "/work/dir/movie.mp4"},
      {{"-a", "-b"}, ""},
      {{}, ""},
      {{"", "movie.mp4"}, ""},  // an empty argument ends the scan with no file
      {{"  \"''\"  ", "movie.mp4"}, ""},  // only quotes and blanks
      {{"--flag", "http://host/live.m3u8"}, "http://host/live.m3u8"},
      {{"/abs/clip.mov"}, "/abs/clip.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::scan_arguments(c.args, cwd), c.expected) << testing::PrintToString(c.args);
  EXPECT_EQ(app::scan_arguments(std::vector<std::string>{"movie.mp4"}, std::nullopt), "movie.mp4");
}

TEST(StartupGuard, TheWatchdogMessageNamesTheProductAndTheWebEngine) {
  EXPECT_EQ(startup_guard::watchdog_message("Sorvanta Player", 45),
            "Sorvanta Player could not bring up its window within 45 seconds and will close.\n\n"
            "Please start it again. If this keeps happening, check that WebKitGTK (libwebkit2gtk-4.1) is installed "
            "and working.\n");
}

}  // namespace
