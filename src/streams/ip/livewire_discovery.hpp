#pragma once
// Livewire discovery: the bodies of the two per-interface threads and the store entries they
// make. "ip-livewire-advd:<nic>" listens for advertisements on the advd group, asks for them
// every 12 s and keeps one entry per advertised source ("livewire:<terminal>:<psid>");
// "ip-livewire-lwrp:<nic>" asks every device those entries name, every 20 s, for its
// destinations over the routing protocol and keeps one entry per destination
// ("livewire-dst:<device>:<number>").
//
// The routing thread connects only to devices on a subnet of its own interface: the device
// addresses come from unauthenticated multicast, and must not be able to point our TCP
// connections at arbitrary hosts.
//
// Threads and locks: each loop runs on its own thread and polls `running`; the store's lock
// is taken by each store call alone, never across a query; push_streams runs on the thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/main_loop.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"
#include "streams/ip/livewire.hpp"
#include "streams/ip/store.hpp"
#include "streams/model.hpp"

namespace aoip::ip::discovery {

inline constexpr std::string_view kLivewireDestPrefix = "livewire-dst:";

// The entries of one sources advertisement heard on `nic`, one per source, in order.
std::vector<model::StreamInfo> advert_streams(const livewire::Advert& advert, std::string_view nic,
                                              std::uint64_t last_seen_ms);

// The entry of one destination of the device at `device`, whose terminal is named `terminal`.
model::StreamInfo dest_stream(const livewire::Dest& dest, std::string_view device, std::string_view terminal,
                              std::string_view nic, std::uint64_t last_seen_ms);

// Upserts the entry of every destination, in order; whether any upsert reported a change
// (false for an empty list).
bool apply_livewire_dests(Store& store, std::string_view device, std::string_view terminal, std::string_view nic,
                          const std::vector<livewire::Dest>& dests);

// A device to ask: its address and its terminal's name ("" when its entries have none).
struct LivewireDevice {
  std::string address;
  std::string terminal;
  friend bool operator==(const LivewireDevice&, const LivewireDevice&) = default;
};

// The devices that the advertised sources heard on `nic` name, each once, in the order of
// Store::by_protocol; the terminal name from the first of its entries.
std::vector<LivewireDevice> livewire_devices(const Store& store, std::string_view nic);

// Whether the routing thread of an interface with these subnets may connect to `device`: a
// dotted IPv4 host address on one of them.
bool lwrp_allowed(std::string_view device, const std::vector<::net::Subnet>& subnets);

// The "ip-livewire-advd" thread of the interface `nic` with address `iface`. Returns (closing
// its socket) within 0.5 s of `running` being cleared, or after the 3 s pause between failed
// set-ups. Never throws.
void livewire_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
                   std::shared_ptr<std::atomic<bool>> running, app::EventSink* events);

// The "ip-livewire-lwrp" thread of the interface `nic`: a cycle of queries, then 20 s on the
// store's clock, looked at every 100 ms. Returns within about net::kStopSlice of `running`
// being cleared, also in the middle of an exchange. Never throws.
void livewire_lwrp_loop(std::string nic, std::shared_ptr<Store> store, std::shared_ptr<std::atomic<bool>> running,
                        app::EventSink* events);

}  // namespace aoip::ip::discovery
