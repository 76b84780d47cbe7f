#pragma once
// The one stream store of the process: every discovery thread and worker writes it, the
// stream commands and the stream events read it. Created empty with the discovery state and
// shared (std::shared_ptr) by everything that uses it; it lives until the process ends.
//
// Locking: one mutex guards the map. Every operation takes it for its whole (short) duration
// and releases it before returning; nothing here sends an event or calls out while holding it,
// so it is the innermost lock of the subsystem. Records leave the store as copies.
//
// Memory: at most kCapacity entries; a record's description is capped (model::kMaxSdpBytes),
// so what the network can make the store hold is bounded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "streams/model.hpp"

namespace aoip::dante {
struct DanteInfo;
}

namespace aoip::ip::discovery {

using model::StreamInfo;

// Entries unseen for this long leave the store at the next age_out.
inline constexpr std::int64_t STREAM_TTL_SECS = 300;

// The monotonic clock the store ages by; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Entry {
  StreamInfo info;
  std::chrono::steady_clock::time_point seen;  // last refresh; drives ageing
};

class Store {
 public:
  // A new id is refused once the map holds this many entries.
  static constexpr std::size_t kCapacity = 4000;

  explicit Store(Clock clock = {});

  // Stores `info` whole under its id and refreshes it. Answers whether the entry is new or
  // its channels, destination or name changed (any other difference is stored, not reported).
  // A new id at the cap is dropped and answers false, with a warning at most every 10 s.
  bool upsert(StreamInfo info);
  // (found, name changed): refreshes an existing entry and renames it when `name` differs.
  std::pair<bool, bool> touch_or_rename(std::string_view id, std::string_view name);
  // Removes entries unseen for STREAM_TTL_SECS or more; whether any went.
  bool age_out();
  // Removes one entry (a SAP deletion); whether it was there.
  bool remove(std::string_view id);
  // Removes the entries heard on an interface not in `nics` (entries without an interface
  // stay); whether any went.
  bool remove_vanished_nics(const std::set<std::string, std::less<>>& nics);

  // Writes what a RAVENNA session description says into the entry `id` (the description is
  // kept capped to model::kMaxSdpBytes): whether the entry exists and its description was new.
  // A description equal to the stored one changes nothing, not even the entry's age.
  bool apply_sdp(std::string_view id, std::string_view description);
  // Writes a Dante device query's result into the entry `id`: whether anything changed (only
  // then are the detail rows rebuilt and the entry refreshed).
  bool apply_dante(std::string_view id, const dante::DanteInfo& info);

  std::optional<StreamInfo> find(std::string_view id) const;
  // Whether an entry has this id (nothing copied).
  bool contains(std::string_view id) const;
  // Every record, by id (byte order).
  std::vector<StreamInfo> all() const;
  // The records of one protocol, by name (byte order; equal names in no defined order).
  std::vector<StreamInfo> by_protocol(model::Protocol p) const;
  // The non-empty sources of the Dante records, repeats kept, in no defined order.
  std::vector<std::string> dante_ips() const;

  std::size_t size() const;
  // The store's clock (the SAP threads time their ageing period by it too).
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  Clock clock_;
  static constexpr std::chrono::seconds kRefusalLogEvery{10};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
  std::optional<std::chrono::steady_clock::time_point> refusal_logged_;  // under mutex_
  std::size_t refused_unlogged_ = 0;
};

}  // namespace aoip::ip::discovery
