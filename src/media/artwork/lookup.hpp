#pragma once
// What the online providers share: one lookup's HTTPS agent with the User-Agent and the
// limits, the retry of an overloaded service, the MusicBrainz pacing, picture fetching, and
// the network-failure flag that starts the offline window. One file per provider
// (itunes.cpp, musicbrainz.cpp, cover_art_archive.cpp) builds on it; online.cpp orders them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_util.hpp"
#include "base/log.hpp"
#include "media/artwork/online.hpp"
#include "net/https_client.hpp"

namespace artwork::online {

constexpr std::size_t kJsonLimit = 2 * 1024 * 1024;
constexpr std::size_t kPictureLimit = 12 * 1024 * 1024;
constexpr std::chrono::seconds kRetryWait{2};
constexpr std::chrono::milliseconds kWaitStep{50};
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::size_t kMaxProbes = 5;

inline auto& log() {
  static auto logger = logging::get("artwork");
  return logger;
}

// A member of an object as text; empty when missing or not a string.
inline std::string_view text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

inline const nlohmann::json* array_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return nullptr;
  return &*it;
}

class Lookup {
 public:
  enum class Failure { failed, too_big, cancelled };
  using Outcome = std::expected<https_client::Reply, Failure>;
  enum class Picture { found, absent, failed };

  Lookup(const Endpoints& endpoints, const Cancelled& cancelled, MbPacer& pacer)
      : endpoints_(endpoints),
        cancelled_(cancelled),
        pacer_(pacer),
        clock_(endpoints.clock ? *endpoints.clock : Clock::steady()),
        deadline_(clock_.now() + kLookupDeadline),
        agent_(https_client::Options{kRequestTimeout, 8, endpoints.ca_file}),
        headers_{"User-Agent: " + endpoints.user_agent(), "Accept: */*"} {}

  // Overtaken by a newer request, or out of time: every wait and transfer ends early then.
  bool cancelled() const { return (cancelled_ && cancelled_()) || expired(); }
  bool expired() const { return clock_.now() >= deadline_; }
  bool overtaken() const { return cancelled_ && cancelled_(); }
  bool failed() const { return failed_; }

  // A lookup that ran out of time counts as a failed network: the offline window opens.
  Outcome get_once(const std::string& url, std::size_t limit) {
    if (cancelled()) return std::unexpected(stopped(url));
    // The transfer asks this while it runs, so a slow server never outlasts a cancel.
    const std::function<bool()> abort = [this] { return cancelled(); };
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.now());
    auto reply = agent_.get(url, limit, headers_, abort, std::min<std::chrono::milliseconds>(kRequestTimeout, left));
    if (reply) return std::move(*reply);
    switch (reply.error().kind) {
      case https_client::ErrorKind::bad_address: return std::unexpected(Failure::failed);
      case https_client::ErrorKind::too_big:
        log()->info("artwork lookup: {} is bigger than {} bytes", url, limit);
        return std::unexpected(Failure::too_big);
      case https_client::ErrorKind::aborted: return std::unexpected(stopped(url));
      case https_client::ErrorKind::network: break;
    }
    log()->info("artwork lookup: {}: {}", url, reply.error().message);
    failed_ = true;
    return std::unexpected(Failure::failed);
  }

  Outcome get(const std::string& url, std::size_t limit) {
    auto first = get_once(url, limit);
    if (!first) return first;
    const long status = first->status;
    if (status != 429 && status != 502 && status != 503 && status != 504) return first;
    log()->info("artwork lookup: {} answered {} \u2014 asking again in {} s", url, status, kRetryWait.count());
    if (!wait(kRetryWait)) return std::unexpected(Failure::cancelled);
    return get_once(url, limit);
  }

  std::optional<nlohmann::json> json(const std::string& url) {
    auto reply = get(url, kJsonLimit);
    if (!reply) return std::nullopt;
    if (reply->status != 200) {
      log()->info("artwork lookup: {} answered {}", url, reply->status);
      return std::nullopt;
    }
    return json_util::parse(reply->body);
  }

  std::optional<nlohmann::json> mb_json(const std::string& url) {
    {
      std::lock_guard lock(pacer_.mutex);
      if (pacer_.last) {
        for (;;) {
          const auto now = clock_.now();
          const auto until = *pacer_.last + endpoints_.mb_spacing;
          if (now >= until) break;
          if (cancelled()) return std::nullopt;
          clock_.sleep_for(std::min<std::chrono::nanoseconds>(until - now, kWaitStep));
        }
      }
      pacer_.last = clock_.now();
    }
    return json(url);
  }

  std::pair<Picture, std::optional<Found>> image(const std::string& url, Source source) {
    auto reply = get(url, kPictureLimit);
    if (!reply) return {Picture::failed, std::nullopt};
    if (reply->status == 404) return {Picture::absent, std::nullopt};
    if (reply->status != 200) return {Picture::failed, std::nullopt};
    const auto kind = image::sniff(reply->body);
    if (!kind) {
      log()->info("artwork lookup: {} is not a picture", url);
      return {Picture::failed, std::nullopt};
    }
    const auto size = image::dimensions(reply->body).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    return {Picture::found, Found{std::move(reply->body), *kind, size.first, size.second, source}};
  }

 private:
  // Why a request did not run or was cut short: overtaken, or the lookup's time ran out
  // (logged once, and counted as a failure of the network).
  Failure stopped(const std::string& url) {
    if (overtaken()) return Failure::cancelled;
    if (!failed_) log()->info("artwork lookup: {}: the lookup ran out of time", url);
    failed_ = true;
    return Failure::failed;
  }

  // Waits `d` in steps of at most 50 ms; false as soon as the request is overtaken.
  bool wait(std::chrono::nanoseconds d) {
    const auto until = clock_.now() + d;
    for (;;) {
      const auto now = clock_.now();
      if (now >= until) break;
      if (cancelled()) return false;
      clock_.sleep_for(std::min<std::chrono::nanoseconds>(until - now, kWaitStep));
    }
    return !cancelled();
  }

  const Endpoints& endpoints_;
  const Cancelled& cancelled_;
  MbPacer& pacer_;
  const Clock& clock_;
  const Clock::time_point deadline_;
  https_client::Agent agent_;
  std::vector<std::string> headers_;
  bool failed_ = false;
};

// The providers, in the order the lookup asks them (online.cpp).
std::optional<Found> apple_album(Lookup& lookup, const Endpoints& e, const Query& q);
std::optional<Found> apple_song(Lookup& lookup, const Endpoints& e, const Query& q);
void mb_releases(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                 std::optional<Found>& best);
void mb_recordings(Lookup& lookup, const Endpoints& e, const Query& q, std::vector<std::string>& tried,
                   std::optional<Found>& best);
// Probes release ids at the Cover Art Archive; `tried` and `best` span both searches.
void probe_cover_art_archive(Lookup& lookup, const Endpoints& e, const std::vector<std::string>& ids,
                             std::vector<std::string>& tried, std::optional<Found>& best);

}  // namespace artwork::online
