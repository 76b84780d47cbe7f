#pragma once
// The mDNS discovery state and the rules that turn received records into it: devices
// (instances of the device query and second device services), bundles (a device's
// multicast flows) and instances of service types the caller added. TTLs play no part except
// a goodbye (TTL 0, RFC 6762 §10.1): a PTR or SRV goodbye withdraws the instance, TXT and
// address goodbyes are passed over. An instance that stays unresolved after a few spaced
// queries is forgotten, so names nobody answers for cannot fill the state for good; when
// the instance set is full, the oldest unresolved instance makes room for a new name, and
// when every instance is resolved, the one seen least recently.
//
// Addresses: an address record changes one cell (the host's, and its device's), whatever
// number of flows and sessions take their address from it; the published bundle and service
// records are read with their current address (bundle, service, bundles_of, services_of).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ruvo::mdns {

inline constexpr std::string_view arc_type = "_netaudio-arc._udp.local.";
inline constexpr std::string_view cmc_type = "_netaudio-cmc._udp.local.";
inline constexpr std::string_view dbc_type = "_netaudio-dbc._udp.local.";
inline constexpr std::string_view chan_type = "_netaudio-chan._udp.local.";

inline constexpr std::uint16_t default_arc_port = 4440;

// Bounds on what the network can make us keep.
inline constexpr std::size_t max_instances = 4096;
inline constexpr std::size_t max_addresses = 4096;     // address_cache
inline constexpr std::size_t max_map_entries = 4096;   // device, bundle and host maps
inline constexpr std::size_t max_pending = 4096;       // pending_resolve
inline constexpr std::size_t max_txt_pairs = 64;       // pairs taken from one TXT record
inline constexpr std::size_t max_txt_keys = 64;        // keys kept in one TXT map
inline constexpr std::size_t max_device_hosts = 4;     // host names mapped to one device

using steady = std::chrono::steady_clock;

// An unresolved instance is asked for again 1 s after it became known, then 2, 4 and 8 s
// after each query; still unresolved 16 s after the last one (about 31 s in all), it is
// forgotten. When the instance set is full, the oldest unresolved instance makes room for
// a new name.
inline constexpr unsigned max_unresolved_queries = 4;
inline constexpr std::chrono::milliseconds first_requery_gap{1000};

using txt_map = std::map<std::string, std::string>;
using txt_list = std::vector<std::pair<std::string, std::string>>;

struct device_record {
  std::string name;
  std::string host;
  std::string manufacturer;
  std::string model;
  std::uint32_t ipv4 = 0;  // network order
  std::uint16_t arc_port = 0;
  std::uint16_t cmc_port = 0;
  bool operator==(const device_record&) const = default;
};

struct bundle_record {
  std::string owner;  // device key
  std::string name;   // full instance name
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  bool multicast = false;
  std::vector<std::string> channels;
  bool operator==(const bundle_record&) const = default;
};

struct service_record {
  std::string type;
  std::string instance;
  std::string host;
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  txt_list txt;
  bool operator==(const service_record&) const = default;
};

// The first label of a name, unchanged (the whole name when it has no dot).
std::string first_label(std::string_view name);
// The first label in ASCII lower case: the key that joins a device's instances.
std::string instance_to_device_key(std::string_view name);
std::string ascii_lower(std::string_view text);
// Whether an address (network order) lies in 224.0.0.0/4.
bool is_multicast(std::uint32_t ipv4);

// An address and the order in which it was learnt (0: never), so that of several sources of
// a record's address the latest wins.
struct address_cell {
  std::uint32_t ipv4 = 0;  // network order
  std::uint64_t seq = 0;
};

struct browser_impl {
  struct device_state {
    std::string host;
    std::string name;
    std::uint16_t arc_port = 0;
    std::uint16_t cmc_port = 0;
    std::uint32_t ipv4 = 0;
    bool has_arc = false;
    bool has_cmc = false;
    txt_map arc_txt;
    txt_map cmc_txt;
    unsigned instances = 0;                 // known instances with this device key
    std::vector<std::string> mapped_hosts;  // its entries in host_to_device
    address_cell flows;                     // the latest address record of its hosts, for its bundles
  };
  struct bundle_state {
    std::string owner;
    std::string host;
    std::uint32_t ipv4 = 0;  // its own address (cached when the SRV named its host)
    std::uint16_t port = 0;
    txt_map txt;
    std::uint64_t ipv4_seq = 0;
  };
  struct svc_state {
    std::string type;
    std::string host;
    std::uint32_t ipv4 = 0;  // its own address (cached when the SRV named its host)
    std::uint16_t port = 0;
    txt_list txt;
    std::uint64_t ipv4_seq = 0;
  };
  // An instance not resolved yet: when it is to be asked next and how often it was asked.
  struct unresolved_instance {
    steady::time_point next_query;
    unsigned queries = 0;
    std::uint64_t age = 0;  // its key in unresolved_by_age
  };
  struct cached_address {
    std::uint32_t ipv4 = 0;
    std::uint64_t age = 0;  // its key in address_by_age
  };
  // What the sweep asks for again.
  struct requeries {
    std::vector<std::string> resolve;  // instance names (SRV and TXT)
    std::vector<std::string> address;  // host names (A)
  };

  std::set<std::string> instances;
  std::vector<std::string> pending_resolve;
  std::unordered_map<std::string, std::string> host_to_device;
  std::unordered_map<std::string, cached_address> address_cache;
  std::unordered_map<std::string, device_state> device_states;
  std::unordered_map<std::string, bundle_state> bundle_states;
  std::vector<std::string> service_types;
  std::unordered_map<std::string, std::string> instance_type;
  std::unordered_map<std::string, svc_state> service_states;
  // A device serves many sessions from one host: every instance of the host takes its address.
  std::unordered_map<std::string, std::unordered_set<std::string>> host_to_service;
  std::map<std::string, device_record> published_devices;
  std::map<std::string, bundle_record> published_bundles;
  std::map<std::string, service_record> published_services;
  mutable std::mutex mutex;
  std::condition_variable changed;

  // Bookkeeping beside the state: instances not resolved yet (oldest first by age), the
  // address cache's entries oldest first, and the bundles of each owner and of each host.
  std::unordered_map<std::string, unresolved_instance> unresolved;
  std::map<std::uint64_t, std::string> unresolved_by_age;
  std::map<std::uint64_t, std::string> address_by_age;
  std::uint64_t next_age = 0;
  std::unordered_map<std::string, std::unordered_set<std::string>> bundles_by_owner;
  std::unordered_map<std::string, std::unordered_set<std::string>> bundles_by_host;
  // The latest address of each host named by a device's or a session's SRV record.
  std::unordered_map<std::string, address_cell> host_address;
  std::uint64_t next_address_seq = 1;
  // Every known instance by when a record last named it, least recent first.
  std::unordered_map<std::string, std::uint64_t> last_seen;
  std::map<std::uint64_t, std::string> seen_order;
  std::uint64_t next_seen = 0;

  // Rebuild one published record from its state (mutex held); true when the published
  // record changed.
  bool republish_device(const std::string& key);
  bool republish_bundle(const std::string& instance);
  bool republish_service(const std::string& instance);

  // The current address of a bundle or service: the latest of its own, its host's and (for
  // a bundle) its device's.
  std::uint32_t bundle_address(const bundle_state& bs) const;
  std::uint32_t service_address(const svc_state& ss) const;
  // Published records with their current address (mutex held): one by instance name
  // (std::out_of_range when none is published), or all of an owner or a type in instance
  // order.
  bundle_record bundle(const std::string& instance) const;
  service_record service(const std::string& instance) const;
  std::vector<bundle_record> bundles_of(const std::string& owner) const;
  std::vector<service_record> services_of(const std::string& type) const;

  // Whether an instance has what it takes to be used: a device with an address, a bundle
  // whose own or device's address is known, a service with an address.
  bool resolved(const std::string& instance) const;
  // Drops an unresolved instance and everything that only it brought in.
  void forget(const std::string& instance);
  // Drops an instance and its published record (a device stays published while another
  // of its instances is known); true when a published record went.
  bool withdraw(const std::string& instance);
  // Marks a known instance as named by a record now.
  void seen(const std::string& instance);
  // Under the mutex: the unresolved instances due to be asked again at `now`, at most
  // `budget` of them, each counted as asked; instances that were asked often enough
  // without an answer are forgotten, resolved ones stop being tracked.
  requeries take_requeries(steady::time_point now, std::size_t budget);
};

inline constexpr int record_answer = 1;
inline constexpr int record_additional = 3;

// Handles one answer (kind 1) or additional record (kind 3) of a message; other kinds are
// passed over. Takes state.mutex for the record and notifies state.changed when a
// published record changed. When RUVO_MDNS_DEBUG is set and not empty, each record is
// traced to standard error first.
void on_record(int kind, std::uint16_t rtype, const std::uint8_t* msg, std::size_t msg_len, std::size_t name_pos,
               std::size_t data_pos, std::size_t data_len, browser_impl& state);

// Handles every answer and additional record of one datagram as on_record does, with the
// lock taken for a slice of records at a time and each touched record republished once
// after all of them.
void handle_datagram(const std::uint8_t* msg, std::size_t len, browser_impl& state);

}  // namespace ruvo::mdns
