#include "control/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"

extern char** environ;

namespace main_window {

std::expected<void, std::string> open_url(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(std::string("only http(s) URLs are allowed"));
  std::string tool = "xdg-open";
  char* argv[] = {tool.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  // The browser launcher may take its time; reap it off the main thread.
  try {
    std::thread([pid] {
      thread_name::set("open-url:reap");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the reaper the finished child stays a zombie until the process ends.
  }
  return {};
}

}  // namespace main_window
