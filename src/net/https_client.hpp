#pragma once
// A blocking HTTPS client on libcurl: GET only, https:// only (also for redirects) unless
// the options allow plain http:// as well (only where no content is trusted), the
// system's root certificates unless a CA file is given, an overall time limit per request,
// HTTP error statuses as ordinary replies, and a body limit reported apart from other errors.
// Proxies come from the environment, as libcurl reads them.
//
// An Agent is used by one thread at a time; it keeps its connections until it is destroyed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace https_client {

struct Options {
  std::chrono::milliseconds timeout{20000};  // whole request, redirects included
  long max_redirects = 8;
  // Trust only this CA bundle instead of the system's roots (tests use a throw-away CA).
  std::optional<std::filesystem::path> ca_file;
  bool http11_only = false;  // never negotiate HTTP/2
  // Also http:// addresses and redirects to them. For requests whose answer decides nothing
  // about code or settings (a reachability probe); never for downloads.
  bool allow_plain_http = false;
};

struct Reply {
  long status = 0;
  std::string body;
};

enum class ErrorKind {
  bad_address,  // not an https:// address (nor http:// where allowed), or a redirect to one
  network,      // no connection, TLS failure, time-out, a broken body
  too_big,      // the body exceeded the limit
  aborted,      // the caller's abort test answered true
};

struct Error {
  ErrorKind kind;
  std::string message;  // libcurl's description
};

class Agent {
 public:
  explicit Agent(Options options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // `headers` are whole header lines ("Accept: */*"). `abort` is asked while the transfer
  // runs (as data arrives, and about once a second while nothing does); true ends it at once
  // with ErrorKind::aborted. `timeout`, when given, replaces the agent's own for this request.
  std::expected<Reply, Error> get(const std::string& url, std::size_t body_limit,
                                  const std::vector<std::string>& headers = {},
                                  const std::function<bool()>& abort = {},
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace https_client
