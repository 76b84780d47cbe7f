/*
 * Starts a Python script as a child process and talks to it through files in a temporary folder.
 * The constructor waits for the child's port file, so base() can be used as soon as it returns.
 * After that routes() leaves the reply table in the folder, and requests() reads the request log
 * afresh at each call.
 */
#include "support/https_standin.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

HttpsStandin::HttpsStandin(bool plain_http) : plain_(plain_http) {
  const std::string script = std::string(SORVANTA_SOURCE_DIR) + "/tests/support/https_standin.py";
  const std::string dir = dir_.path().string();
  const std::string log = (dir_.path() / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr joins stdout after that has been
  // pointed at the log. The exceptions below quote this log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Debian's interpreter when it is there: version-manager shims take a second to start.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<char*> argv = {const_cast<char*>(python), const_cast<char*>(script.c_str()),
                             const_cast<char*>(dir.c_str())};
  if (plain_) argv.push_back(const_cast<char*>("plain"));
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start python3 for the HTTPS stand-in");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const auto port_file = dir_.path() / "port";
  // Polls every 20 ms for up to 15 seconds. The non-blocking waitpid notices a child that died
  // early, so that such a failure is reported without waiting out the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(port_file)) {
      port_ = std::stoi(read_file(port_file));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the HTTPS stand-in ended: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the HTTPS stand-in did not start: " + read_file(log));
}

HttpsStandin::~HttpsStandin() {
  if (pid_ > 0) {
    // Waiting after the signal reaps the child, and it makes sure the server has ended before dir_
    // is destroyed.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string HttpsStandin::base() const {
  return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void HttpsStandin::routes(const nlohmann::json& table) {
  // A rename within one folder is atomic, so the server reads either the old table or the new one,
  // never a half-written file.
  const auto tmp = dir_.path() / "routes.json.tmp";
  write_file(tmp, table.dump());
  std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

std::vector<HttpsStandin::Request> HttpsStandin::requests() const {
  std::vector<Request> out;
  std::ifstream in(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets a line that is not valid JSON, such as one still being
    // written, be skipped. If the log does not exist yet, the loop never runs and the result is
    // empty.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    out.push_back({j.value("target", ""), j.value("time", 0.0), j.value("user_agent", ""), j.value("accept", "")});
  }
  return out;
}

std::vector<HttpsStandin::Request> HttpsStandin::requests(std::string_view prefix) const {
  auto all = requests();
  std::erase_if(all, [&](const Request& r) { return !r.target.starts_with(prefix); });
  return all;
}

}  // namespace test_support
