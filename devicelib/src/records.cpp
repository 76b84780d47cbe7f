/*
 * Turns mDNS records into published device, bundle and service records. handle_datagram reads the
 * names of a datagram without the lock, apply_records updates the states in slices under the
 * mutex, and finish_batch then rebuilds the published records the datagram touched. admit bounds
 * the number of instances by evicting old ones, while withdraw and forget undo what the record
 * handlers stored, so a new map filled by a handler needs its removal there. Addresses carry a
 * sequence number and the newest one wins when read. The browser_impl methods take no lock
 * themselves, so their caller must hold the mutex.
 */
#include "records.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dns.hpp"

namespace ruvo::mdns {

namespace {

enum class owner_class { arc, cmc, bundle, added, none };

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// SRV and TXT owners are instance names: the built-in types by suffix, then the
// instances that a PTR of an added type named.
owner_class classify_instance(const browser_impl& st, const std::string& owner, std::string* type) {
  if (ends_with(owner, arc_type)) return owner_class::arc;
  if (ends_with(owner, cmc_type)) return owner_class::cmc;
  if (ends_with(owner, chan_type)) return owner_class::bundle;
  // Filled by on_ptr, so an SRV or TXT record of an added type that arrives before its PTR is
  // classified as none.
  if (auto it = st.instance_type.find(owner); it != st.instance_type.end()) {
    if (type) *type = it->second;
    return owner_class::added;
  }
  return owner_class::none;
}

// PTR owners are service types: the built-in ones, then the first added type the owner
// ends with (so a subtype of an added type matches too).
owner_class classify_type(const browser_impl& st, const std::string& owner, std::string* type) {
  if (ends_with(owner, arc_type)) return owner_class::arc;
  if (ends_with(owner, cmc_type)) return owner_class::cmc;
  if (ends_with(owner, chan_type)) return owner_class::bundle;
  for (const auto& t : st.service_types) {
    if (ends_with(owner, t)) {
      if (type) *type = t;
      return owner_class::added;
    }
  }
  return owner_class::none;
}

// get-or-create in a map that holds at most `cap` keys: nullptr when the key is new and
// the map is full.
template <class Map>
typename Map::mapped_type* get_or_create(Map& map, const std::string& key, std::size_t cap) {
  if (auto it = map.find(key); it != map.end()) return &it->second;
  if (map.size() >= cap) return nullptr;
  return &map[key];
}

template <class Map, class Value>
bool put_capped(Map& map, const std::string& key, Value&& value, std::size_t cap) {
  if (auto it = map.find(key); it != map.end()) {
    it->second = std::forward<Value>(value);
    return true;
  }
  if (map.size() >= cap) return false;
  map.emplace(key, std::forward<Value>(value));
  return true;
}

void erase_if_maps_to(std::unordered_map<std::string, std::string>& map, const std::string& key,
                      const std::string& value) {
  // Another device may have taken the host over since, and its entry must survive.
  if (auto it = map.find(key); it != map.end() && it->second == value) map.erase(it);
}

void index_erase(std::unordered_map<std::string, std::unordered_set<std::string>>& index, const std::string& key,
                 const std::string& value) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(value);
  // An empty set goes with its key, so that contains(key) on the index means at least one instance
  // is left. drop_unused_host_address relies on this.
  if (it->second.empty()) index.erase(it);
}

// What the records of one datagram changed. The records update the states; the published
// records follow once for the whole datagram.
struct batch {
  // Sets, so that several records about one instance lead to a single republish.
  std::unordered_set<std::string> devices, bundles, services;  // to republish
  bool changed = false;  // an address cell changed or a record was withdrawn
};

// Drops the oldest instance that is still unresolved; false when every instance is resolved.
bool evict_oldest_unresolved(browser_impl& st) {
  // Instances that resolved since they were admitted are still listed here and are weeded out on
  // the way. Each turn removes an entry or returns, so the loop ends.
  while (!st.unresolved_by_age.empty()) {
    auto oldest = st.unresolved_by_age.begin();
    // Copied, because the entry the name lives in is erased below.
    const std::string name = oldest->second;
    if (st.resolved(name)) {
      st.unresolved.erase(name);
      st.unresolved_by_age.erase(oldest);
      continue;
    }
    st.forget(name);
    return true;
  }
  return false;
}

// Drops the instance that no record named for the longest time, with its published record.
bool evict_least_recently_seen(browser_impl& st) {
  if (st.seen_order.empty()) return false;
  // The lowest sequence number is the instance seen longest ago. The name is copied because
  // withdraw erases this entry.
  const std::string name = st.seen_order.begin()->second;
  if (st.withdraw(name)) st.changed.notify_all();
  return true;
}

enum class admission { known, added, refused };

// Makes an instance known, or marks a known one as seen. When the set is full the oldest
// unresolved instance makes room, so a flood of names that nobody resolves cannot keep a
// real device out; when every instance is resolved, the one seen least recently goes, so
// that a flood of names that do resolve cannot keep one out for good either.
admission admit(browser_impl& st, const std::string& instance) {
  if (st.instances.contains(instance)) {
    st.seen(instance);
    return admission::known;
  }
  // The order matters: an instance without an address is given up before a resolved one, and the
  // second eviction runs only when the first found nothing.
  if (st.instances.size() >= max_instances && !evict_oldest_unresolved(st) && !evict_least_recently_seen(st))
    return admission::refused;
  st.instances.insert(instance);
  const std::uint64_t age = st.next_age++;
  // The same age goes into both maps, so that forget can find the entry in unresolved_by_age from
  // the one in unresolved. The first repeated query is due one gap from now.
  st.unresolved.emplace(instance, browser_impl::unresolved_instance{steady::now() + first_requery_gap, 0, age});
  st.unresolved_by_age.emplace(age, instance);
  st.seen(instance);
  return admission::added;
}

// A host's address cell goes with the last device or session that names the host.
void drop_unused_host_address(browser_impl& st, const std::string& host) {
  if (!st.host_to_device.contains(host) && !st.host_to_service.contains(host)) st.host_address.erase(host);
}

// Asks whether admit would find room without evicting, and changes nothing.
bool instance_allowed(const browser_impl& st, const std::string& name) {
  return st.instances.contains(name) || st.instances.size() < max_instances;
}

// The address cache keeps the newest max_addresses hosts.
void cache_address(browser_impl& st, const std::string& host, std::uint32_t addr) {
  if (auto it = st.address_cache.find(host); it != st.address_cache.end()) {
    // The entry under the old age must go first. If it stayed, it would come up as the oldest and
    // evict the address just refreshed.
    st.address_by_age.erase(it->second.age);
    // The counter is shared with admit, which does no harm: ages need only be unique and rising.
    it->second = {addr, st.next_age};
    st.address_by_age.emplace(st.next_age++, host);
    return;
  }
  if (st.address_cache.size() >= max_addresses && !st.address_by_age.empty()) {
    auto oldest = st.address_by_age.begin();
    st.address_cache.erase(oldest->second);
    st.address_by_age.erase(oldest);
  }
  st.address_cache.emplace(host, browser_impl::cached_address{addr, st.next_age});
  st.address_by_age.emplace(st.next_age++, host);
}

// Removes the address as it hands it over. The cache serves an A record that came before the SRV
// record naming its host, and once a device, bundle or session has the address the entry is no
// longer needed.
std::optional<std::uint32_t> take_cached_address(browser_impl& st, const std::string& host) {
  auto it = st.address_cache.find(host);
  if (it == st.address_cache.end()) return std::nullopt;
  const std::uint32_t addr = it->second.ipv4;
  st.address_by_age.erase(it->second.age);
  st.address_cache.erase(it);
  return addr;
}

// Maps a host to a device; a device keeps at most max_device_hosts such entries.
void map_device_host(browser_impl& st, browser_impl::device_state& ds, const std::string& key,
                     const std::string& host) {
  auto& hosts = ds.mapped_hosts;
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    // The front entry is the host mapped first, so a device that keeps changing hosts loses its
    // oldest mapping and not its current one.
    if (hosts.size() >= max_device_hosts) {
      erase_if_maps_to(st.host_to_device, hosts.front(), key);
      drop_unused_host_address(st, hosts.front());
      hosts.erase(hosts.begin());
    }
    // When the shared map is full the host is not listed either, so mapped_hosts names only hosts
    // that were really mapped.
    if (!put_capped(st.host_to_device, host, key, max_map_entries)) return;
    hosts.push_back(host);
    return;
  }
  // The device already lists the host, but another device may have claimed it meanwhile; this
  // takes the mapping back.
  put_capped(st.host_to_device, host, key, max_map_entries);
}

browser_impl::bundle_state* bundle_for(browser_impl& st, const std::string& instance) {
  auto* bs = get_or_create(st.bundle_states, instance, max_map_entries);
  if (!bs) return nullptr;
  // The owner is a device key, so a bundle belongs to the device whose instance has the same first
  // label, whether or not that device is known yet.
  bs->owner = instance_to_device_key(instance);
  st.bundles_by_owner[bs->owner].insert(instance);
  return bs;
}

void set_bundle_host(browser_impl& st, const std::string& instance, browser_impl::bundle_state& bs,
                     const std::string& host) {
  // A changed host must leave the index under its old name first, or the old host would keep
  // listing this instance. Inserting again under an unchanged host has no effect.
  if (bs.host != host) {
    index_erase(st.bundles_by_host, bs.host, instance);
    bs.host = host;
  }
  st.bundles_by_host[host].insert(instance);
}

// A TXT map keeps the first value of a key and at most max_txt_keys keys.
void merge_txt(txt_map& into, const txt_list& pairs) {
  for (const auto& [k, v] : pairs) {
    // A different value for a known key is ignored until a goodbye clears the map or drops the
    // state.
    if (into.contains(k)) continue;
    if (into.size() >= max_txt_keys) continue;
    into.emplace(k, v);
  }
}

txt_list parse_txt(const std::uint8_t* msg, std::size_t len, std::size_t data_pos, std::size_t data_len) {
  txt_list pairs;
  if (data_pos >= len) return pairs;
  // Clipped to the message, because on_record passes on a data range that nobody has checked.
  const std::size_t end = std::min(len, data_pos + data_len);
  std::size_t pos = data_pos;
  while (pos < end && pairs.size() < max_txt_pairs) {
    const std::size_t n = msg[pos];
    // A string that runs past the end stops the parse, and the pairs read so far are kept.
    if (pos + 1 + n > end) break;
    std::string_view s(reinterpret_cast<const char*>(msg + pos + 1), n);
    pos += 1 + n;
    if (s.empty()) continue;
    // Only the first equals sign splits: "md=a=b" gives key "md" and value "a=b". A string without
    // one, such as "flag", is a key with an empty value.
    const std::size_t eq = s.find('=');
    const std::string_view key = s.substr(0, eq);
    if (key.empty()) continue;
    // Keys are limited to printable ASCII, while values keep whatever bytes they have.
    if (std::any_of(key.begin(), key.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u < 0x20 || u > 0x7E;
        }))
      continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : s.substr(eq + 1);
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

// The root name and a name that cannot be read both come out as the empty text.
std::string read_name_or_empty(const std::uint8_t* msg, std::size_t len, std::size_t pos) {
  auto n = dns::read_name(msg, len, pos);
  return n ? std::move(n->text) : std::string{};
}

// Control bytes are written escaped so that a name from the network cannot drive the
// terminal the trace goes to.
void trace(int kind, std::uint16_t rtype, const std::string& name) {
  const char* env = std::getenv("RUVO_MDNS_DEBUG");
  if (!env || !*env) return;
  std::string shown;
  shown.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      // Room for a backslash, x, two hex digits and the final zero: byte 0x1B is shown as \x1B.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      shown += esc;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  std::fprintf(stderr, "[mdns] entry=%d rtype=%u name='%.*s'\n", kind, static_cast<unsigned>(rtype),
               static_cast<int>(shown.size()), shown.data());
}

void append_pending(browser_impl& st, const std::string& instance) {
  // An instance left out because the list is full is not lost: while it has no address it stays in
  // unresolved, and take_requeries asks for it later.
  if (st.pending_resolve.size() < max_pending) st.pending_resolve.push_back(instance);
}

// The device state of a device instance just admitted or known; nullptr when there is none
// to be had (the new instance is then dropped again).
browser_impl::device_state* device_for(browser_impl& st, const std::string& instance, admission adm) {
  const std::string key = instance_to_device_key(instance);
  auto* ds = get_or_create(st.device_states, key, max_map_entries);
  if (!ds) {
    if (adm == admission::added) st.forget(instance);
    return nullptr;
  }
  // Counts the instances behind one device, so only an added one adds to it. An arc and a cmc
  // instance with the same first label make 2, and repeated records leave it at 2.
  if (adm == admission::added) ++ds->instances;
  return ds;
}

void on_ptr(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len, batch& b) {
  // Two bytes are the least a target takes here: a lone compression pointer.
  if (data_len < 2 || data_pos + data_len > len) return;
  const std::string target = read_name_or_empty(msg, len, data_pos);
  if (target.empty()) return;
  std::string type;
  // The type is settled before admit runs, so a PTR record of a foreign type cannot evict an
  // instance.
  const owner_class cls = classify_type(st, owner, &type);
  if (cls == owner_class::none) return;
  const admission adm = admit(st, target);
  if (adm == admission::refused) return;
  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc: {
      auto* ds = device_for(st, target, adm);
      if (!ds) return;
      if (cls == owner_class::arc) ds->has_arc = true;
      else ds->has_cmc = true;
      // Keeps the spelling of the first instance that named the device: for "Den" the name stays
      // "Den" while the key is "den".
      if (ds->name.empty()) ds->name = first_label(target);
      append_pending(st, target);
      b.devices.insert(instance_to_device_key(target));
      return;
    }
    case owner_class::bundle: {
      if (!bundle_for(st, target)) return;
      append_pending(st, target);
      b.bundles.insert(target);
      return;
    }
    case owner_class::added: {
      auto* ss = get_or_create(st.service_states, target, max_map_entries);
      if (!ss) return;
      // From here on classify_instance recognises the SRV and TXT records of this instance. The
      // added type is stored, not the owner, which may be a subtype.
      st.instance_type[target] = type;
      ss->type = type;
      append_pending(st, target);
      b.services.insert(target);
      return;
    }
    case owner_class::none: return;
  }
}

void on_srv(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len, batch& b) {
  std::uint16_t port = 0;
  std::string host;
  if (data_len >= 8 && data_pos + data_len <= len) {
    // SRV data holds priority and weight, two bytes each, then the port at offset 4 and the target
    // name at offset 6.
    port = be16(msg + data_pos + 4);
    host = read_name_or_empty(msg, len, data_pos + 6);
  }
  std::string type;
  const owner_class cls = classify_instance(st, owner, &type);
  if (cls == owner_class::none) {
    if (instance_allowed(st, owner)) take_cached_address(st, host);
    return;
  }
  const admission adm = admit(st, owner);
  if (adm == admission::refused) return;
  const std::string key = instance_to_device_key(owner);
  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc: {
      auto* ds = device_for(st, owner, adm);
      if (!ds) return;
      // Taken only once there is a state to hold it, so a failure above leaves the address in the
      // cache.
      const auto cached = take_cached_address(st, host);
      if (cls == owner_class::arc) {
        ds->arc_port = port;
        ds->has_arc = true;
      } else {
        ds->cmc_port = port;
        ds->has_cmc = true;
      }
      ds->host = host;
      map_device_host(st, *ds, key, host);
      if (cached) {
        ds->ipv4 = *cached;
        // The number marks how recent an address is. Devices, bundles and sessions draw from the
        // same counter, so their addresses can be compared with one another.
        const address_cell cell{*cached, st.next_address_seq++};
        ds->flows = cell;
        // map_device_host may have found the map full. A cell is stored only for a mapped host,
        // which keeps host_address bounded and lets drop_unused_host_address remove it later.
        if (st.host_to_device.contains(host)) st.host_address[host] = cell;
        b.changed = true;
      }
      b.devices.insert(key);
      return;
    }
    case owner_class::bundle: {
      auto* bs = bundle_for(st, owner);
      if (!bs) return;
      const auto cached = take_cached_address(st, host);
      bs->port = port;
      set_bundle_host(st, owner, *bs, host);
      if (cached) {
        bs->ipv4 = *cached;
        bs->ipv4_seq = st.next_address_seq++;
      }
      b.bundles.insert(owner);
      return;
    }
    case owner_class::added: {
      auto* ss = get_or_create(st.service_states, owner, max_map_entries);
      if (!ss) return;
      const auto cached = take_cached_address(st, host);
      ss->type = type;
      ss->port = port;
      // The session leaves its old host before it joins the new one, and the old host's address
      // cell goes with it if nobody else names that host.
      if (ss->host != host) {
        const std::string old_host = ss->host;
        index_erase(st.host_to_service, old_host, owner);
        drop_unused_host_address(st, old_host);
      }
      ss->host = host;
      // Every session of the host takes the host's address cell, one named later too.
      if (auto it = st.host_to_service.find(host); it != st.host_to_service.end()) it->second.insert(owner);
      else if (st.host_to_service.size() < max_map_entries) st.host_to_service[host].insert(owner);
      if (cached) {
        const address_cell cell{*cached, st.next_address_seq++};
        ss->ipv4 = cell.ipv4;
        ss->ipv4_seq = cell.seq;
        if (st.host_to_service.contains(host)) st.host_address[host] = cell;
        b.changed = true;
      }
      b.services.insert(owner);
      return;
    }
    case owner_class::none: return;
  }
}

void on_txt(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len, batch& b) {
  std::string type;
  const owner_class cls = classify_instance(st, owner, &type);
  if (cls == owner_class::none) return;
  // Parsing touches only the message, so nothing in the state has changed yet if the record is
  // then refused.
  const txt_list pairs = parse_txt(msg, len, data_pos, data_len);
  const admission adm = admit(st, owner);
  if (adm == admission::refused) return;
  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc: {
      auto* ds = device_for(st, owner, adm);
      if (!ds) return;
      merge_txt(cls == owner_class::arc ? ds->arc_txt : ds->cmc_txt, pairs);
      b.devices.insert(instance_to_device_key(owner));
      return;
    }
    case owner_class::bundle: {
      auto* bs = bundle_for(st, owner);
      if (!bs) return;
      merge_txt(bs->txt, pairs);
      b.bundles.insert(owner);
      return;
    }
    case owner_class::added: {
      auto* ss = get_or_create(st.service_states, owner, max_map_entries);
      if (!ss) return;
      ss->type = type;
      // A session's TXT is replaced as a whole and keeps its pairs in order, duplicates included,
      // whereas devices and bundles merge theirs by key.
      ss->txt = pairs;
      b.services.insert(owner);
      return;
    }
    case owner_class::none: return;
  }
}

// An address record changes the device of its host and the host's address cell, which the
// host's sessions and the device's bundles read: its cost does not grow with them.
void on_a(browser_impl& st, const std::string& host, const std::uint8_t* msg, std::size_t len,
          std::size_t data_pos, std::size_t data_len, batch& b) {
  std::uint32_t addr = 0;
  // Copied byte by byte, so the address stays in network order.
  if (data_len == 4 && data_pos + 4 <= len) std::memcpy(&addr, msg + data_pos, 4);
  const address_cell cell{addr, st.next_address_seq++};
  bool known = false;
  if (auto it = st.host_to_device.find(host); it != st.host_to_device.end()) {
    known = true;
    const std::string key = it->second;
    if (auto ds = st.device_states.find(key); ds != st.device_states.end()) {
      ds->second.ipv4 = addr;
      if (ds->second.host.empty()) ds->second.host = host;
      // Compared with the cell rather than the published record, because bundles read the cell
      // when asked. They are not put in the batch, so this flag is what wakes those waiting for
      // them.
      b.changed |= ds->second.flows.ipv4 != addr;
      ds->second.flows = cell;
      b.devices.insert(key);
    }
  }
  // A host can serve a device and sessions at once; both then read this one cell.
  if (known || st.host_to_service.contains(host)) {
    known = true;
    auto& h = st.host_address[host];  // bounded: the host is in one of the capped host maps
    b.changed |= h.ipv4 != addr;
    h = cell;
  }
  // Nobody names the host yet, so the address waits for an SRV record that does.
  if (!known) cache_address(st, host, addr);
}

// A goodbye (TTL 0): a PTR or SRV record withdraws its instance; the others are passed over.
void on_goodbye(browser_impl& st, std::uint16_t rtype, const std::string& owner, const std::uint8_t* msg,
                std::size_t len, std::size_t data_pos, std::size_t data_len, batch& b) {
  std::string instance;
  if (rtype == dns::type_ptr) {
    if (data_len < 2 || data_pos + data_len > len) return;
    // A PTR goodbye names the instance in its data, an SRV goodbye in its owner.
    instance = read_name_or_empty(msg, len, data_pos);
    if (classify_type(st, owner, nullptr) == owner_class::none) return;
  } else if (rtype == dns::type_srv) {
    instance = owner;
  } else {
    return;
  }
  // An instance that is not known is passed over, so a goodbye never admits one.
  if (!instance.empty() && st.instances.contains(instance)) b.changed |= st.withdraw(instance);
}

void apply_record(browser_impl& st, std::uint16_t rtype, std::uint32_t ttl, const std::string& owner,
                  const std::uint8_t* msg, std::size_t len, std::size_t data_pos, std::size_t data_len, batch& b) {
  // Decided before the type, because the handlers below are not given the TTL and would treat a
  // goodbye as an announcement.
  if (ttl == 0) return on_goodbye(st, rtype, owner, msg, len, data_pos, data_len, b);
  switch (rtype) {
    case dns::type_a: on_a(st, owner, msg, len, data_pos, data_len, b); break;
    case dns::type_ptr: on_ptr(st, owner, msg, len, data_pos, data_len, b); break;
    case dns::type_txt: on_txt(st, owner, msg, len, data_pos, data_len, b); break;
    case dns::type_srv: on_srv(st, owner, msg, len, data_pos, data_len, b); break;
    default: break;
  }
}

// Bounds the work done in one hold of the lock: 100 records are applied in four holds of 32, 32,
// 32 and 4.
constexpr std::size_t records_per_hold = 32;
constexpr std::size_t republishes_per_hold = 256;

// Republishes what the batch touched, a slice at a time, so that callers' reads get the lock
// between the slices; `changed` is notified for each slice that changed a published record.
void finish_batch(browser_impl& st, batch& b) {
  // Withdrawals and new address cells are already in place, so waiters are told at once and not
  // only when a republish below changes something.
  if (b.changed) {
    std::lock_guard lock(st.mutex);
    st.changed.notify_all();
  }
  enum class kind { device, bundle, service };
  // The names are flattened into one list so that a slice can span the three kinds: 600 names take
  // three holds, starting at 0, 256 and 512.
  std::vector<std::pair<kind, std::string>> work;
  work.reserve(b.devices.size() + b.bundles.size() + b.services.size());
  for (auto& k : b.devices) work.emplace_back(kind::device, k);
  for (auto& k : b.bundles) work.emplace_back(kind::bundle, k);
  for (auto& k : b.services) work.emplace_back(kind::service, k);
  for (std::size_t i = 0; i < work.size(); i += republishes_per_hold) {
    std::lock_guard lock(st.mutex);
    bool changed = false;
    for (std::size_t j = i; j < work.size() && j < i + republishes_per_hold; ++j) {
      // A name may have lost its state since it was collected, through a later goodbye or an
      // eviction. The republish calls then find nothing and return false.
      const auto& [what, name] = work[j];
      switch (what) {
        case kind::device: changed |= st.republish_device(name); break;
        case kind::bundle: changed |= st.republish_bundle(name); break;
        case kind::service: changed |= st.republish_service(name); break;
      }
    }
    if (changed) st.changed.notify_all();
  }
}

// Keys "c" followed by digits, in numeric order (c2 before c10).
bool channel_key_less(const std::string& a, const std::string& b) {
  // Strips the leading "c" and then leading zeros, but keeps the last digit so that "c0" still
  // gives "0". The key must not be empty, which is_channel_key ensures for the keys sorted here.
  auto digits = [](const std::string& k) {
    std::string_view d(k);
    d.remove_prefix(1);
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return d;
  };
  const auto da = digits(a), db = digits(b);
  // Without leading zeros the shorter number is the smaller one, so lengths and then texts can be
  // compared without converting, and no count of digits overflows.
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  // "c02" and "c2" have the same digits. Comparing the whole keys puts "c02" first and keeps the
  // order of distinct keys definite.
  return a < b;
}

bool is_channel_key(const std::string& k) {
  return k.size() >= 2 && k[0] == 'c' &&
         std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_multicast(std::uint32_t ipv4) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &ipv4, 4);
  return bytes[0] >= 224 && bytes[0] <= 239;
}

std::string first_label(std::string_view name) {
  // A name without a dot is returned whole.
  return std::string(name.substr(0, name.find('.')));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A to Z change, independent of the locale, so the bytes of UTF-8 names stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The arc and cmc instances of a device meet under this key: "Den" and "DEN" in front of either
// type both give "den".
std::string instance_to_device_key(std::string_view name) { return ascii_lower(first_label(name)); }

bool browser_impl::republish_device(const std::string& key) {
  auto it = device_states.find(key);
  if (it == device_states.end()) return false;
  const device_state& ds = it->second;
  // A device is published only once it has a service and an address. Returning here leaves a
  // record published earlier in place; taking it out is up to withdraw.
  if (!(ds.has_arc || ds.has_cmc) || ds.ipv4 == 0) return false;
  // A key given by both services is taken from the arc TXT.
  auto lookup = [&](const std::string& k) -> std::string {
    if (auto a = ds.arc_txt.find(k); a != ds.arc_txt.end()) return a->second;
    if (auto c = ds.cmc_txt.find(k); c != ds.cmc_txt.end()) return c->second;
    return {};
  };
  device_record rec;
  rec.name = ds.name.empty() ? key : ds.name;
  rec.host = ds.host;
  rec.ipv4 = ds.ipv4;
  rec.arc_port = ds.arc_port ? ds.arc_port : default_arc_port;
  rec.cmc_port = ds.cmc_port;
  rec.manufacturer = lookup("mf");
  rec.model = lookup("md");
  // "model" is read only when "md" is missing or empty.
  if (rec.model.empty()) rec.model = lookup("model");
  auto pub = published_devices.find(key);
  // Reporting no change for an equal record keeps repeated announcements from waking waiters.
  if (pub != published_devices.end() && pub->second == rec) return false;
  published_devices.insert_or_assign(key, std::move(rec));
  return true;
}

bool browser_impl::republish_bundle(const std::string& instance) {
  auto it = bundle_states.find(instance);
  if (it == bundle_states.end()) return false;
  const bundle_state& bs = it->second;
  bundle_record rec;
  rec.owner = bs.owner;
  rec.name = instance;
  // Unlike a device, a bundle is published even while its address is still 0.
  rec.ipv4 = bundle_address(bs);
  rec.port = bs.port;
  rec.multicast = is_multicast(rec.ipv4);
  // The "channels" list wins over the single channel keys. Empty pieces are left out, so "a,,b"
  // gives a and b.
  if (auto ch = bs.txt.find("channels"); ch != bs.txt.end()) {
    std::string_view rest = ch->second;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) rec.channels.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    std::vector<std::string> keys;
    for (const auto& [k, v] : bs.txt)
      if (is_channel_key(k)) keys.push_back(k);
    std::sort(keys.begin(), keys.end(), channel_key_less);
    // The values are published, in the order of their keys: c10=z, c2=y and c1=x give x, y, z.
    for (const auto& k : keys) rec.channels.push_back(bs.txt.at(k));
  }
  auto pub = published_bundles.find(instance);
  if (pub != published_bundles.end() && pub->second == rec) return false;
  published_bundles.insert_or_assign(instance, std::move(rec));
  return true;
}

bool browser_impl::republish_service(const std::string& instance) {
  auto it = service_states.find(instance);
  if (it == service_states.end()) return false;
  const svc_state& ss = it->second;
  // A session too is published before its address is known; service() fills in the current one
  // when it is read.
  service_record rec{ss.type, instance, ss.host, service_address(ss), ss.port, ss.txt};
  auto pub = published_services.find(instance);
  if (pub != published_services.end() && pub->second == rec) return false;
  published_services.insert_or_assign(instance, std::move(rec));
  return true;
}

std::uint32_t browser_impl::bundle_address(const bundle_state& bs) const {
  // Picks the most recent of the bundle's own address, its device's and its host's. With sequence
  // numbers 5, 9 and 7 the device's address is returned.
  address_cell best{bs.ipv4, bs.ipv4_seq};
  if (auto ds = device_states.find(bs.owner); ds != device_states.end() && ds->second.flows.seq > best.seq)
    best = ds->second.flows;
  // The host's cell counts only while a device maps the host. A cell kept for sessions alone is
  // not used for a bundle.
  if (host_to_device.contains(bs.host))
    if (auto h = host_address.find(bs.host); h != host_address.end() && h->second.seq > best.seq) best = h->second;
  return best.ipv4;
}

std::uint32_t browser_impl::service_address(const svc_state& ss) const {
  address_cell best{ss.ipv4, ss.ipv4_seq};
  if (auto h = host_address.find(ss.host); h != host_address.end() && h->second.seq > best.seq) best = h->second;
  return best.ipv4;
}

bundle_record browser_impl::bundle(const std::string& instance) const {
  // The instance must be published, as at() throws otherwise.
  bundle_record rec = published_bundles.at(instance);
  if (auto bs = bundle_states.find(instance); bs != bundle_states.end()) {
    // The stored address may be out of date, because an A record updates the cells without
    // republishing the bundles that read them.
    rec.ipv4 = bundle_address(bs->second);
    rec.multicast = is_multicast(rec.ipv4);
  }
  return rec;
}

service_record browser_impl::service(const std::string& instance) const {
  service_record rec = published_services.at(instance);
  if (auto ss = service_states.find(instance); ss != service_states.end()) rec.ipv4 = service_address(ss->second);
  return rec;
}

std::vector<bundle_record> browser_impl::bundles_of(const std::string& owner) const {
  std::vector<bundle_record> out;
  for (const auto& [name, rec] : published_bundles)
    if (rec.owner == owner) out.push_back(bundle(name));
  return out;
}

std::vector<service_record> browser_impl::services_of(const std::string& type) const {
  std::vector<service_record> out;
  for (const auto& [name, rec] : published_services)
    if (rec.type == type) out.push_back(service(name));
  return out;
}

void browser_impl::seen(const std::string& instance) {
  auto [it, added] = last_seen.try_emplace(instance, 0);
  // The old position must go, or it would make an instance seen just now look like the oldest.
  if (!added) seen_order.erase(it->second);
  it->second = next_seen++;
  seen_order.emplace(it->second, instance);
}

bool browser_impl::withdraw(const std::string& name) {
  const std::string instance = name;  // `name` may live in one of the maps
  if (!instances.contains(instance)) return false;
  // Has to come before forget, which erases the instance_type entry that identifies an added type.
  const owner_class cls = classify_instance(*this, instance, nullptr);
  if (cls != owner_class::arc && cls != owner_class::cmc) {
    // Read before forget erases both records; the result tells the caller whether anything visible
    // went away.
    const bool published = published_bundles.contains(instance) || published_services.contains(instance);
    forget(instance);
    return published;
  }
  const std::string key = instance_to_device_key(instance);
  // Lowers the device's instance count. While the device is published, forget leaves its state in
  // place, so the code below decides what becomes of it.
  forget(instance);
  auto ds = device_states.find(key);
  if (ds == device_states.end()) return published_devices.erase(key) > 0;
  device_state& d = ds->second;
  // The last service is gone, so the host mappings, their unused address cells, the state and the
  // published record go together.
  if (d.instances == 0) {
    for (const auto& host : d.mapped_hosts) {
      erase_if_maps_to(host_to_device, host, key);
      drop_unused_host_address(*this, host);
    }
    device_states.erase(ds);
    return published_devices.erase(key) > 0;
  }
  // The device's other service stays: only what this one gave goes.
  if (cls == owner_class::arc) {
    d.has_arc = false;
    d.arc_port = 0;
    d.arc_txt.clear();
  } else {
    d.has_cmc = false;
    d.cmc_port = 0;
    d.cmc_txt.clear();
  }
  // The record is rebuilt from what remains: after an arc goodbye the port falls back to the
  // default, and the manufacturer and model come from the cmc TXT.
  return republish_device(key);
}

bool browser_impl::resolved(const std::string& instance) const {
  switch (classify_instance(*this, instance, nullptr)) {
    case owner_class::arc:
    // A device is published only with an address, so being published is enough here.
    case owner_class::cmc: return published_devices.contains(instance_to_device_key(instance));
    case owner_class::bundle: {
      auto bs = bundle_states.find(instance);
      if (bs == bundle_states.end()) return false;
      // Resolved means that an address is known; a missing port or TXT does not count.
      if (bundle_address(bs->second) != 0) return true;
      auto ds = device_states.find(bs->second.owner);
      return ds != device_states.end() && ds->second.ipv4 != 0;
    }
    case owner_class::added: {
      auto ss = service_states.find(instance);
      return ss != service_states.end() && service_address(ss->second) != 0;
    }
    case owner_class::none: return false;
  }
  return false;
}

void browser_impl::forget(const std::string& name) {
  const std::string instance = name;  // `name` may live in one of the maps below
  // The age is needed to clear the second map, so it is used before the entry itself is erased.
  if (auto u = unresolved.find(instance); u != unresolved.end()) {
    unresolved_by_age.erase(u->second.age);
    unresolved.erase(u);
  }
  if (auto seen_at = last_seen.find(instance); seen_at != last_seen.end()) {
    seen_order.erase(seen_at->second);
    last_seen.erase(seen_at);
  }
  // Settled while instance_type still holds the instance, as that entry is erased further down.
  const owner_class cls = classify_instance(*this, instance, nullptr);
  instances.erase(instance);
  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc: {
      const std::string key = instance_to_device_key(instance);
      auto ds = device_states.find(key);
      if (ds == device_states.end()) return;
      if (ds->second.instances > 0) --ds->second.instances;
      // Another instance may still need the state, and for a published device withdraw finishes
      // the removal. Only a device that was never shown is cleaned up here.
      if (ds->second.instances > 0 || published_devices.contains(key)) return;
      for (const auto& host : ds->second.mapped_hosts) {
        erase_if_maps_to(host_to_device, host, key);
        drop_unused_host_address(*this, host);
      }
      device_states.erase(ds);
      return;
    }
    case owner_class::bundle: {
      if (auto bs = bundle_states.find(instance); bs != bundle_states.end()) {
        // The owner and host come from the state, so the indexes are cleared before the state
        // goes.
        index_erase(bundles_by_owner, bs->second.owner, instance);
        index_erase(bundles_by_host, bs->second.host, instance);
        bundle_states.erase(bs);
      }
      published_bundles.erase(instance);
      return;
    }
    case owner_class::added: {
      if (auto ss = service_states.find(instance); ss != service_states.end()) {
        // Copied because it is needed after the state is erased. The address check must follow
        // index_erase, or this session would still count as a user of the host.
        const std::string host = ss->second.host;
        index_erase(host_to_service, host, instance);
        service_states.erase(ss);
        drop_unused_host_address(*this, host);
      }
      published_services.erase(instance);
      // Later SRV and TXT records of this instance are then ignored until a PTR record names it
      // again.
      instance_type.erase(instance);
      return;
    }
    case owner_class::none: return;
  }
}

browser_impl::requeries browser_impl::take_requeries(steady::time_point now, std::size_t budget) {
  requeries out;
  // Collected and handled after the loop, because erasing from the map while walking it would
  // invalidate the iterator.
  std::vector<std::string> settled, expired;
  for (auto& [name, u] : unresolved) {
    if (resolved(name)) {
      settled.push_back(name);
      continue;
    }
    if (now < u.next_query) continue;
    // Tested only when the next query is due, so the last query too gets its full waiting time
    // before the instance is given up.
    if (u.queries >= max_unresolved_queries) {
      expired.push_back(name);
      continue;
    }
    // Over budget the instance is neither counted nor delayed and stays due for the next call. The
    // loop goes on, so that settled and expired instances are still found.
    if (out.resolve.size() + out.address.size() >= budget) continue;
    ++u.queries;
    // The wait doubles with each query: two gaps after the first, four after the second, eight
    // after the third.
    u.next_query = now + first_requery_gap * (1u << u.queries);
    auto ss = service_states.find(name);
    // A session whose host is known lacks only the address, so the host is asked for. Otherwise
    // the instance itself has to be resolved.
    if (ss != service_states.end() && !ss->second.host.empty()) out.address.push_back(ss->second.host);
    else out.resolve.push_back(name);
  }
  for (const auto& name : settled) {
    auto u = unresolved.find(name);
    unresolved_by_age.erase(u->second.age);
    unresolved.erase(u);
  }
  for (const auto& name : expired) forget(name);
  return out;
}

namespace {

// Holds the owner's text but only the position of the data, so the message must stay in place
// until the records are applied.
struct parsed_record {
  std::uint16_t type = 0;
  std::string owner;
  std::size_t data_pos = 0;
  std::size_t data_len = 0;
  std::uint32_t ttl = 120;  // a record handed in alone carries no TTL: never a goodbye
};

// Applies the records a slice at a time under the lock, then the batch's follow-ups.
void apply_records(const std::vector<parsed_record>& records, const std::uint8_t* msg, std::size_t len,
                   browser_impl& state) {
  // One batch spans the slices, so an instance named in several of them is still republished once.
  batch b;
  for (std::size_t i = 0; i < records.size(); i += records_per_hold) {
    std::lock_guard lock(state.mutex);
    for (std::size_t j = i; j < records.size() && j < i + records_per_hold; ++j) {
      const auto& r = records[j];
      apply_record(state, r.type, r.ttl, r.owner, msg, len, r.data_pos, r.data_len, b);
    }
  }
  // Called with the lock released, since finish_batch takes the mutex itself.
  finish_batch(state, b);
}

}  // namespace

void on_record(int kind, std::uint16_t rtype, const std::uint8_t* msg, std::size_t msg_len, std::size_t name_pos,
               std::size_t data_pos, std::size_t data_len, browser_impl& state) {
  if (kind != record_answer && kind != record_additional) return;
  if (!msg) return;
  // The data range is taken from the caller as it is; the handlers hold it against msg_len before
  // they read.
  std::vector<parsed_record> one{{rtype, read_name_or_empty(msg, msg_len, name_pos), data_pos, data_len, 120}};
  trace(kind, rtype, one.front().owner);
  apply_records(one, msg, msg_len, state);
}

void handle_datagram(const std::uint8_t* msg, std::size_t len, browser_impl& state) {
  // Names are read before the lock is taken; the records are then applied in slices.
  std::vector<parsed_record> records;
  // A message that breaks off midway still yields the records before the break, and those are
  // applied.
  dns::for_each_record(msg, len, [&](const dns::record& r) {
    int kind;
    if (r.section == dns::section::answer) kind = record_answer;
    else if (r.section == dns::section::additional) kind = record_additional;
    else return;
    records.push_back({r.type, read_name_or_empty(msg, len, r.name_pos), r.data_pos, r.data_len, r.ttl});
    trace(kind, r.type, records.back().owner);
  });
  apply_records(records, msg, len, state);
}

}  // namespace ruvo::mdns
