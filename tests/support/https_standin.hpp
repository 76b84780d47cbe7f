#pragma once
// A local HTTPS server on loopback that stands in for web services in tests: a throw-away
// CA made at start, canned replies by path (status codes, delays, oversized bodies,
// redirects), and a log of every request. Runs tests/support/https_standin.py. While it
// runs, proxies from the environment are bypassed so that clients reach it directly.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/support.hpp"

namespace test_support {

class HttpsStandin {
 public:
  struct Request {
    std::string target;  // path and query
    double time = 0;     // seconds, monotonic
    std::string user_agent, accept;
  };

  // Fails the test (and throws) when the server does not come up. With `plain_http` the
  // server speaks HTTP without TLS and base() is an http:// address.
  explicit HttpsStandin(bool plain_http = false);
  ~HttpsStandin();
  HttpsStandin(const HttpsStandin&) = delete;
  HttpsStandin& operator=(const HttpsStandin&) = delete;

  std::string base() const;  // "https://127.0.0.1:<port>" ("http://" when plain)
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Replaces the reply table (see the script for its form). Counters of keys restart only
  // with a new server.
  void routes(const nlohmann::json& table);
  std::vector<Request> requests() const;
  // Requests whose target starts with `prefix`.
  std::vector<Request> requests(std::string_view prefix) const;

 private:
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool plain_ = false;
};

}  // namespace test_support
