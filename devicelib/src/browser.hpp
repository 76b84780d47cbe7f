#pragma once
// The mDNS browser of one IPv4 interface: one UDP socket on port 5353 joined to
// 224.0.0.251 and one thread that sends queries on a fixed schedule and hands every
// record it reads to the record handler (records.hpp).
//
// Threads: the browse thread receives, handles records and sends; callers start, stop,
// wait and copy. start and stop are serialised by the browser itself. The copying reads
// take the state's mutex only to copy, so callers never hold it while using the lists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net.hpp"
#include "records.hpp"

namespace ruvo::mdns {

inline constexpr std::uint16_t mdns_port = 5353;
inline constexpr const char* mdns_group = "224.0.0.251";

// One IPv4 subnet of an interface, for the source check of unicast datagrams.
struct local_subnet {
  unsigned ifindex = 0;
  std::uint32_t addr = 0;  // network order
  std::uint32_t mask = 0;  // network order
};

// A datagram that arrived on another interface than the browser's own (own_ifindex, 0 for
// any) is dropped: it belongs to the browser of that interface. Otherwise (RFC 6762 §11) it
// is taken when it was sent to the mDNS group, or when its source lies on a subnet of the
// interface it arrived on; anything else did not come from the local link and is dropped.
bool accept_datagram(std::uint32_t destination, std::uint32_t source, unsigned ifindex,
                     std::span<const local_subnet> subnets, unsigned own_ifindex = 0);

class browser {
 public:
  browser();
  ~browser();
  browser(const browser&) = delete;
  browser& operator=(const browser&) = delete;

  // Starts socket and thread on the interface named by its name or dotted address ("" or
  // an unknown interface: any). true at once when already running (the text is then
  // ignored); false on failure, with the system error number in last_error().
  bool start(const std::string& interface);
  // Stops the thread and closes the socket; what was learnt stays.
  void stop();
  bool running() const;
  int last_error() const { return last_error_.load(); }

  // Waits until at least `minimum` devices are published (minimum 0: the whole time) or
  // `ms` have passed; the number of published devices.
  std::size_t wait_for(std::size_t minimum, std::uint32_t ms);
  std::vector<device_record> devices() const;
  std::vector<bundle_record> bundles_for(const std::string& owner) const;
  std::vector<service_record> services(const std::string& type) const;
  void add_service_type(const std::string& type);

  // The discovery state (tests feed records into it directly).
  browser_impl& state() { return *impl_; }

 private:
  void run();
  void receive_one(std::vector<std::uint8_t>& buffer);
  void refresh_subnets();
  void send_message(const std::vector<std::uint8_t>& msg);
  void send_browse();
  void send_resolve(const std::vector<std::string>& names);
  void send_address(const std::vector<std::string>& hosts);
  std::size_t query_budget(std::chrono::steady_clock::time_point now);

  std::unique_ptr<browser_impl> impl_;
  std::thread thread_;
  std::atomic<bool> stop_flag_{false};
  net::socket_fd socket_;
  std::atomic<int> last_error_{0};
  mutable std::mutex lifecycle_;

  // Owned by the browse thread while it runs.
  std::string chosen_name_;  // empty: any interface
  unsigned chosen_index_ = 0;  // its interface index; 0: any
  std::vector<local_subnet> subnets_;
  // Names that resolve and address queries may still carry this second (refilled
  // continuously up to max_query_names_per_second).
  double query_tokens_ = 0;
  std::chrono::steady_clock::time_point tokens_at_{};
};

// At most this many names a second go out in resolve and address queries, whatever the
// network announces.
inline constexpr std::size_t max_query_names_per_second = 64;

}  // namespace ruvo::mdns
