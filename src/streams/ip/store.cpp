/*
 * Keeps the discovered streams in one map by id, and decides for each write whether listeners need
 * a new list. Announcements create or replace records, while the SDP and Dante results only fill
 * in entries that already exist, so an entry must be stored before it can be enriched. Each
 * refresh stamps the entry, and ageing removes those whose stamp is too old. Readers copy records
 * out under the lock and sort the copies after releasing it.
 */
#include "streams/ip/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "net/address.hpp"
#include "streams/dante/query.hpp"
#include "streams/ip/sdp.hpp"

namespace aoip::ip::discovery {

namespace {

// std::string's operator< compares through char_traits<char>::compare, which orders as
// unsigned char: byte order, a prefix first.
bool by_id(const StreamInfo& a, const StreamInfo& b) { return a.id < b.id; }
bool by_name(const StreamInfo& a, const StreamInfo& b) { return a.name < b.name; }

constexpr std::string_view kNone = "\u2014";

// The "Destination" row of a Dante entry: plain for a multicast group, marked otherwise.
std::string dante_destination_row(const std::string& destination) {
  // No address gives a dash. Text that does not parse as IPv4 is marked like a unicast address.
  if (destination.empty()) return std::string(kNone);
  if (auto a = ::net::parse_ipv4(destination); a && ::net::is_multicast(*a)) return destination;
  return destination + " (unicast)";
}

// Both arguments must have the same type, which is why callers build an empty string or vector
// explicitly. Callers join the results with |=, which does not short-circuit, so each field is
// written even after an earlier one has changed.
template <class T>
bool set_if_differs(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

// An empty function tests false, so the default argument selects the steady clock.
Store::Store(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool Store::upsert(StreamInfo info) {
  // The clock is read before the lock is taken, here and in the other writers, so a clock passed
  // in by the caller never runs under the mutex.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = map_.find(info.id);
  if (it == map_.end()) {
    // Only new ids meet the cap; existing entries are still refreshed when the map is full.
    if (map_.size() >= kCapacity) {
      // A flood refuses thousands of ids a round: one warning per period, with the count.
      if (!refusal_logged_ || now - *refusal_logged_ >= kRefusalLogEvery) {
        auto log = logging::get("aoip");
        if (refused_unlogged_ > 0)
          log->warn("ip::Store: {} more new entries dropped at the cap since the last warning", refused_unlogged_);
        log->warn("ip::Store: dropping new entry {} \u2014 at cap of {} (flapping/flooding source?)", info.id,
                  kCapacity);
        refusal_logged_ = now;
        refused_unlogged_ = 0;
      } else {
        // Refusals between warnings are only counted. If 3000 ids are refused within one period,
        // the first is named at once and the other 2999 are reported by the first refusal after
        // the period has passed.
        ++refused_unlogged_;
      }
      return false;
    }
    // The key is copied first because the record that holds it is moved in the same call.
    std::string key = info.id;
    map_.emplace(std::move(key), Entry{std::move(info), now});
    return true;
  }
  // This refers to the stored record itself, so the comparison has to come before the assignment
  // that overwrites it.
  const StreamInfo& old = it->second.info;
  const bool changed = old.channels != info.channels || old.destination != info.destination || old.name != info.name;
  // Replaces the whole record, including fields filled in by apply_sdp or apply_dante. A caller
  // that only wants to keep such an entry alive uses touch_or_rename.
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
  // An entry refreshed between the clock reading and the lock has a negative age here and stays.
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

bool Store::apply_sdp(std::string_view id, std::string_view description) {
  // The stored text is capped, so the new one must be capped before the two are compared;
  // otherwise an overlong description would look new each time.
  std::string sdp = model::cap_sdp(std::string(description));
  // Read outside the lock: the description is ours alone.
  const auto session = sdp::field(sdp, "s=");
  const auto group = sdp::connection_addr(sdp);
  const std::uint16_t channels = sdp::audio_channels(sdp).value_or(0);
  const auto codec_rate = sdp::rtpmap_codec_rate(sdp).value_or(std::pair<std::string, std::uint32_t>{});
  const std::uint16_t port = sdp::media_port(sdp).value_or(0);
  const bool redundant = sdp::is_redundant(sdp);

  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  // The entry may have been removed while the description was being fetched or read; the result is
  // then dropped rather than creating an entry again.
  if (it == map_.end() || it->second.info.sdp == sdp) return false;
  StreamInfo& s = it->second.info;
  s.sdp = std::move(sdp);
  s.redundant = redundant;
  // Values the description lacks leave the entry's own in place. The redundancy flag above is
  // overwritten in any case, and the "Multicast" row below shows a dash when no group was given,
  // even if an older destination is kept.
  if (group) s.destination = *group;
  if (channels != 0) s.channels = channels;
  if (codec_rate.second != 0) s.sample_rate = codec_rate.second;
  if (port != 0) s.port = port;
  if (!codec_rate.first.empty()) s.codec = codec_rate.first + " (RAVENNA)";
  s.detail = {{"Service", s.name},
              {"Session", session && !session->empty() ? *session : std::string(kNone)},
              {"Multicast", group.value_or(std::string(kNone))},
              {"Source", s.source},
              {"Discovery", "mDNS + RTSP/SDP"}};
  it->second.seen = now;
  return true;
}

bool Store::apply_dante(std::string_view id, const dante::DanteInfo& info) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return false;
  StreamInfo& s = it->second.info;
  bool changed = false;
  if (info.tx_channels) {
    changed |= set_if_differs(s.channels, *info.tx_channels);
    // A device that sends nothing loses its old destination and channel names. Names or a flow in
    // the same result are still applied further down.
    if (*info.tx_channels == 0) {
      changed |= set_if_differs(s.destination, std::string());
      changed |= set_if_differs(s.tx_channels, std::vector<std::string>());
    }
  }
  if (info.rx_channels) changed |= set_if_differs(s.rx_channels, *info.rx_channels);
  if (info.sample_rate != 0) changed |= set_if_differs(s.sample_rate, info.sample_rate);
  if (!info.tx_names.empty()) changed |= set_if_differs(s.tx_channels, info.tx_names);
  // A multicast flow takes precedence over a unicast one; with neither, the destination stays as
  // it is.
  if (const auto flow = info.multicast ? info.multicast : info.unicast)
    changed |= set_if_differs(s.destination, ::net::to_string(*flow));
  if (info.port != 0) changed |= set_if_differs(s.port, info.port);
  // An unknown bit depth of 0 is shown as 24, giving "L24 (Dante)".
  changed |= set_if_differs(s.codec, fmt::format("L{} (Dante)", info.bits != 0 ? info.bits : 24));
  // A repeated answer leaves the time stamp alone, so queries by themselves do not keep an entry
  // from ageing out.
  if (!changed) return false;
  s.detail = {{"Service", s.name},
              {"Destination", dante_destination_row(s.destination)},
              {"Source", s.source},
              {"Discovery", "mDNS + Dante/ARC"}};
  it->second.seen = now;
  return true;
}

std::optional<StreamInfo> Store::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return std::nullopt;
  return it->second.info;
}

bool Store::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return map_.contains(std::string(id));
}

std::vector<StreamInfo> Store::all() const {
  std::vector<StreamInfo> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(map_.size());
    for (const auto& [id, entry] : map_) out.push_back(entry.info);
  }
  // Ids are unique, being the map's keys, so this order is the same for the same content.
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
