/*
 * Performs blocking GET requests through one libcurl easy handle per Agent. Each call to get
 * checks the address, resets the handle, sets all options anew and runs the transfer, while
 * on_data collects the body up to the limit and on_progress asks the caller whether to stop. The
 * outcome is then sorted into a Reply or one of the error kinds.
 */
#include "net/https_client.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <curl/curl.h>

namespace https_client {
namespace {

// curl_global_init has to run before any handle is made and only once per process, even when
// several threads create agents together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  std::size_t limit = 0;
  bool over = false;
};

// Answering fewer bytes than offered makes libcurl stop. The subtraction can't wrap, since data
// never grows past limit: with a limit of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and
// is refused whole.
std::size_t on_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (n > body.limit - body.data.size()) {
    body.over = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  body.data.append(ptr, n);
  return n;
}

// libcurl's progress callback: a non-zero answer ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& abort = *static_cast<const std::function<bool()>*>(user);
  return abort() ? 1 : 0;
}

// Only absolute https:// (and, when allowed, http://) addresses that libcurl itself can parse.
bool web_address(const std::string& url, bool allow_plain_http) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string_view name(scheme);
      ok = name == "https" || (allow_plain_http && name == "http");
      // The scheme string belongs to the caller of curl_url_get, and name points into it, so it is
      // freed only after the comparison.
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ok;
}

// Frees the header lines on every way out of get, early returns included; an empty list is fine.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

struct Agent::Impl {
  Options options;
  CURL* easy = nullptr;
};

Agent::Agent(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  // May be null; the constructor does not report it, get does.
  impl_->easy = curl_easy_init();
}

Agent::~Agent() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

std::expected<Reply, Error> Agent::get(const std::string& url, std::size_t body_limit,
                                       const std::vector<std::string>& headers,
                                       const std::function<bool()>& abort,
                                       std::optional<std::chrono::milliseconds> timeout) {
  const bool plain = impl_->options.allow_plain_http;
  if (!web_address(url, plain))
    return std::unexpected(
        Error{ErrorKind::bad_address, plain ? "not an http or https address" : "not an https address"});
  CURL* h = impl_->easy;
  if (!h) return std::unexpected(Error{ErrorKind::network, "the HTTPS client could not be created"});
  // Also drops the previous request's options, such as an abort callback whose target is gone by
  // now.
  curl_easy_reset(h);  // keeps the connection cache

  HeaderList list;
  for (const auto& line : headers) {
    // On failure the old list stays intact and still owned by list, so the result is checked
    // before it replaces the pointer.
    auto* next = curl_slist_append(list.list, line.c_str());
    if (!next) return std::unexpected(Error{ErrorKind::network, "out of memory"});
    list.list = next;
  }
  Body body;
  body.limit = body_limit;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const char* protocols = plain ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // web_address has seen only the first address; this holds every redirect to the same schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, impl_->options.max_redirects);
  const auto limit = timeout.value_or(impl_->options.timeout);
  // libcurl takes 0 as no time limit, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
  if (abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);
    // libcurl leaves the progress callback off unless this is cleared.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->options.http11_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (impl_->options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Refuses a body whose announced size is too large before it is read; on_data covers those that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call, but the error buffer and the header list do not, so both are
  // detached before any return.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (error[0]) message += std::string(": ") + error;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(Error{ErrorKind::aborted, message});
    // A body stopped by on_data arrives as a plain write error; only the flag tells it from other
    // failures.
    if (body.over || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(Error{ErrorKind::too_big, message});
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
      return std::unexpected(Error{ErrorKind::bad_address, message});
    return std::unexpected(Error{ErrorKind::network, message});
  }
  Reply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.data);
  return reply;
}

}  // namespace https_client
