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
void put_capped(Map& map, const std::string& key, Value&& value, std::size_t cap) {
  if (auto it = map.find(key); it != map.end()) {
    it->second = std::forward<Value>(value);
    return;
  }
  if (map.size() < cap) map.emplace(key, std::forward<Value>(value));
}

void append_pending(browser_impl& st, const std::string& instance) {
  if (st.pending_resolve.size() < max_pending) st.pending_resolve.push_back(instance);
}

bool instance_allowed(const browser_impl& st, const std::string& name) {
  return st.instances.contains(name) || st.instances.size() < max_instances;
}

// A TXT map keeps the first value of a key and at most max_txt_keys keys.
void merge_txt(txt_map& into, const txt_list& pairs) {
  for (const auto& [k, v] : pairs) {
    if (into.contains(k)) continue;
    if (into.size() >= max_txt_keys) continue;
    into.emplace(k, v);
  }
}

txt_list parse_txt(const std::uint8_t* msg, std::size_t len, std::size_t data_pos, std::size_t data_len) {
  txt_list pairs;
  if (data_pos >= len) return pairs;
  const std::size_t end = std::min(len, data_pos + data_len);
  std::size_t pos = data_pos;
  while (pos < end && pairs.size() < max_txt_pairs) {
    const std::size_t n = msg[pos];
    if (pos + 1 + n > end) break;
    std::string_view s(reinterpret_cast<const char*>(msg + pos + 1), n);
    pos += 1 + n;
    if (s.empty()) continue;
    const std::size_t eq = s.find('=');
    const std::string_view key = s.substr(0, eq);
    if (key.empty()) continue;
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

bool on_ptr(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len) {
  if (data_len < 2 || data_pos + data_len > len) return false;
  const std::string target = read_name_or_empty(msg, len, data_pos);
  if (target.empty()) return false;
  if (!instance_allowed(st, target)) return false;
  std::string type;
  switch (classify_type(st, owner, &type)) {
    case owner_class::arc:
    case owner_class::cmc: {
      const std::string key = instance_to_device_key(target);
      auto* ds = get_or_create(st.device_states, key, max_map_entries);
      if (!ds) return false;
      if (ends_with(owner, arc_type)) ds->has_arc = true;
      else ds->has_cmc = true;
      if (ds->name.empty()) ds->name = first_label(target);
      st.instances.insert(target);
      append_pending(st, target);
      return st.republish_device(key);
    }
    case owner_class::bundle: {
      auto* bs = get_or_create(st.bundle_states, target, max_map_entries);
      if (!bs) return false;
      bs->owner = instance_to_device_key(target);
      st.instances.insert(target);
      append_pending(st, target);
      return st.republish_bundle(target);
    }
    case owner_class::added: {
      auto* ss = get_or_create(st.service_states, target, max_map_entries);
      if (!ss) return false;
      st.instance_type[target] = type;
      ss->type = type;
      st.instances.insert(target);
      append_pending(st, target);
      return st.republish_service(target);
    }
    case owner_class::none: return false;
  }
  return false;
}

bool on_srv(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len) {
  std::uint16_t port = 0;
  std::string host;
  if (data_len >= 8 && data_pos + data_len <= len) {
    port = be16(msg + data_pos + 4);
    host = read_name_or_empty(msg, len, data_pos + 6);
  }
  if (!instance_allowed(st, owner)) return false;
  std::string type;
  const owner_class cls = classify_instance(st, owner, &type);

  // Find the state first, so that a record refused by a full map leaves the cache alone.
  browser_impl::device_state* ds = nullptr;
  browser_impl::bundle_state* bs = nullptr;
  browser_impl::svc_state* ss = nullptr;
  const std::string key = instance_to_device_key(owner);
  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc:
      if (!(ds = get_or_create(st.device_states, key, max_map_entries))) return false;
      break;
    case owner_class::bundle:
      if (!(bs = get_or_create(st.bundle_states, owner, max_map_entries))) return false;
      break;
    case owner_class::added:
      if (!(ss = get_or_create(st.service_states, owner, max_map_entries))) return false;
      break;
    case owner_class::none: break;
  }

  std::optional<std::uint32_t> cached;
  if (auto it = st.address_cache.find(host); it != st.address_cache.end()) {
    cached = it->second;
    st.address_cache.erase(it);
  }

  switch (cls) {
    case owner_class::arc:
    case owner_class::cmc:
      if (cls == owner_class::arc) {
        ds->arc_port = port;
        ds->has_arc = true;
      } else {
        ds->cmc_port = port;
        ds->has_cmc = true;
      }
      ds->host = host;
      put_capped(st.host_to_device, host, key, max_map_entries);
      if (cached) ds->ipv4 = *cached;
      return st.republish_device(key);
    case owner_class::bundle:
      bs->owner = key;
      bs->port = port;
      bs->host = host;
      if (cached) bs->ipv4 = *cached;
      return st.republish_bundle(owner);
    case owner_class::added:
      ss->type = type;
      ss->port = port;
      ss->host = host;
      put_capped(st.host_to_service, host, owner, max_map_entries);
      if (cached) ss->ipv4 = *cached;
      return st.republish_service(owner);
    case owner_class::none: return false;
  }
  return false;
}

bool on_txt(browser_impl& st, const std::string& owner, const std::uint8_t* msg, std::size_t len,
            std::size_t data_pos, std::size_t data_len) {
  const txt_list pairs = parse_txt(msg, len, data_pos, data_len);
  if (!instance_allowed(st, owner)) return false;
  std::string type;
  switch (classify_instance(st, owner, &type)) {
    case owner_class::arc:
    case owner_class::cmc: {
      const std::string key = instance_to_device_key(owner);
      auto* ds = get_or_create(st.device_states, key, max_map_entries);
      if (!ds) return false;
      merge_txt(ends_with(owner, arc_type) ? ds->arc_txt : ds->cmc_txt, pairs);
      return st.republish_device(key);
    }
    case owner_class::bundle: {
      auto* bs = get_or_create(st.bundle_states, owner, max_map_entries);
      if (!bs) return false;
      if (bs->owner.empty()) bs->owner = instance_to_device_key(owner);
      merge_txt(bs->txt, pairs);
      return st.republish_bundle(owner);
    }
    case owner_class::added: {
      auto* ss = get_or_create(st.service_states, owner, max_map_entries);
      if (!ss) return false;
      ss->type = type;
      ss->txt = pairs;
      return st.republish_service(owner);
    }
    case owner_class::none: return false;
  }
  return false;
}

bool on_a(browser_impl& st, const std::string& host, const std::uint8_t* msg, std::size_t len,
          std::size_t data_pos, std::size_t data_len) {
  std::uint32_t addr = 0;
  if (data_len == 4 && data_pos + 4 <= len) std::memcpy(&addr, msg + data_pos, 4);
  bool changed = false;
  bool known = false;
  if (auto it = st.host_to_device.find(host); it != st.host_to_device.end()) {
    known = true;
    const std::string key = it->second;
    if (auto ds = st.device_states.find(key); ds != st.device_states.end()) {
      ds->second.ipv4 = addr;
      if (ds->second.host.empty()) ds->second.host = host;
      changed |= st.republish_device(key);
    }
    for (auto& [instance, bs] : st.bundle_states) {
      if (bs.owner == key || bs.host == host) {
        bs.ipv4 = addr;
        changed |= st.republish_bundle(instance);
      }
    }
  }
  if (auto it = st.host_to_service.find(host); it != st.host_to_service.end()) {
    known = true;
    const std::string instance = it->second;
    if (auto ss = st.service_states.find(instance); ss != st.service_states.end()) {
      ss->second.ipv4 = addr;
      changed |= st.republish_service(instance);
    }
  }
  if (!known) put_capped(st.address_cache, host, addr, max_addresses);
  return changed;
}

// Keys "c" followed by digits, in numeric order (c2 before c10).
bool channel_key_less(const std::string& a, const std::string& b) {
  auto digits = [](const std::string& k) {
    std::string_view d(k);
    d.remove_prefix(1);
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return d;
  };
  const auto da = digits(a), db = digits(b);
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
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
  return std::string(name.substr(0, name.find('.')));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string instance_to_device_key(std::string_view name) { return ascii_lower(first_label(name)); }

bool browser_impl::republish_device(const std::string& key) {
  auto it = device_states.find(key);
  if (it == device_states.end()) return false;
  const device_state& ds = it->second;
  if (!(ds.has_arc || ds.has_cmc) || ds.ipv4 == 0) return false;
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
  if (rec.model.empty()) rec.model = lookup("model");
  auto pub = published_devices.find(key);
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
  rec.ipv4 = bs.ipv4;
  rec.port = bs.port;
  rec.multicast = is_multicast(bs.ipv4);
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
    for (const auto& k : keys) rec.channels.push_back(bs.txt.at(k));
  }
  published_bundles.insert_or_assign(instance, std::move(rec));
  return true;
}

bool browser_impl::republish_service(const std::string& instance) {
  auto it = service_states.find(instance);
  if (it == service_states.end()) return false;
  const svc_state& ss = it->second;
  service_record rec{ss.type, instance, ss.host, ss.ipv4, ss.port, ss.txt};
  published_services.insert_or_assign(instance, std::move(rec));
  return true;
}

void on_record(int kind, std::uint16_t rtype, const std::uint8_t* msg, std::size_t msg_len, std::size_t name_pos,
               std::size_t data_pos, std::size_t data_len, browser_impl& state) {
  if (kind != record_answer && kind != record_additional) return;
  if (!msg) return;
  const std::string owner = read_name_or_empty(msg, msg_len, name_pos);
  trace(kind, rtype, owner);

  std::lock_guard lock(state.mutex);
  bool changed = false;
  switch (rtype) {
    case dns::type_a: changed = on_a(state, owner, msg, msg_len, data_pos, data_len); break;
    case dns::type_ptr: changed = on_ptr(state, owner, msg, msg_len, data_pos, data_len); break;
    case dns::type_txt: changed = on_txt(state, owner, msg, msg_len, data_pos, data_len); break;
    case dns::type_srv: changed = on_srv(state, owner, msg, msg_len, data_pos, data_len); break;
    default: break;
  }
  if (changed) state.changed.notify_all();
}

void handle_datagram(const std::uint8_t* msg, std::size_t len, browser_impl& state) {
  dns::for_each_record(msg, len, [&](const dns::record& r) {
    if (r.section == dns::section::answer)
      on_record(record_answer, r.type, msg, len, r.name_pos, r.data_pos, r.data_len, state);
    else if (r.section == dns::section::additional)
      on_record(record_additional, r.type, msg, len, r.name_pos, r.data_pos, r.data_len, state);
  });
}

}  // namespace ruvo::mdns
