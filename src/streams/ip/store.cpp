#include "streams/ip/store.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace aoip::ip::discovery {

namespace {

// std::string's operator< compares through char_traits<char>::compare, which orders as
// unsigned char: byte order, a prefix first.
bool by_id(const StreamInfo& a, const StreamInfo& b) { return a.id < b.id; }
bool by_name(const StreamInfo& a, const StreamInfo& b) { return a.name < b.name; }

}  // namespace

Store::Store(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool Store::upsert(StreamInfo info) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = map_.find(info.id);
  if (it == map_.end()) {
    if (map_.size() >= kCapacity) {
      logging::get("aoip")->warn("ip::Store: dropping new entry {} \u2014 at cap of {} (flapping/flooding source?)",
                                 info.id, kCapacity);
      return false;
    }
    std::string key = info.id;
    map_.emplace(std::move(key), Entry{std::move(info), now});
    return true;
  }
  const StreamInfo& old = it->second.info;
  const bool changed = old.channels != info.channels || old.destination != info.destination || old.name != info.name;
  it->second.info = std::move(info);
  it->second.seen = now;
  return changed;
}

std::pair<bool, bool> Store::touch_or_rename(std::string_view id, std::string_view name) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return {false, false};
  bool renamed = false;
  if (it->second.info.name != name) {
    it->second.info.name = std::string(name);
    renamed = true;
  }
  it->second.seen = now;
  return {true, renamed};
}

bool Store::age_out() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  return std::erase_if(map_, [&](const auto& item) {
           return now - item.second.seen >= std::chrono::seconds(STREAM_TTL_SECS);
         }) > 0;
}

bool Store::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  return map_.erase(std::string(id)) > 0;
}

bool Store::remove_vanished_nics(const std::set<std::string, std::less<>>& nics) {
  std::lock_guard lock(mutex_);
  return std::erase_if(map_, [&](const auto& item) {
           const std::string& nic = item.second.info.nic;
           return !nic.empty() && !nics.contains(nic);
         }) > 0;
}

std::optional<StreamInfo> Store::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<StreamInfo> Store::all() const {
  std::vector<StreamInfo> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(map_.size());
    for (const auto& [id, entry] : map_) out.push_back(entry.info);
  }
  std::sort(out.begin(), out.end(), by_id);
  return out;
}

std::vector<StreamInfo> Store::by_protocol(model::Protocol p) const {
  std::vector<StreamInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : map_)
      if (entry.info.protocol == p) out.push_back(entry.info);
  }
  std::stable_sort(out.begin(), out.end(), by_name);
  return out;
}

std::vector<std::string> Store::dante_ips() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : map_)
    if (entry.info.protocol == model::Protocol::dante && !entry.info.source.empty()) out.push_back(entry.info.source);
  return out;
}

std::size_t Store::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace aoip::ip::discovery
