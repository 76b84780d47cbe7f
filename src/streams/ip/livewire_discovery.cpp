/*
 * Finds Livewire devices on one interface with two loops that meet in the store. livewire_loop
 * sends queries, turns advertisements into store entries through advert_streams and ages the
 * store. livewire_lwrp_loop reads those entries back with livewire_devices, asks each permitted
 * device for its destinations and stores them through dest_stream, so it has nothing to ask until
 * a source has been stored. Both push the full list when an upsert reports a change.
 */
#include "streams/ip/livewire_discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "streams/ip/events.hpp"
#include "streams/ip/listener.hpp"
#include "streams/net.hpp"

namespace aoip::ip::discovery {

namespace {

constexpr auto kAgingPeriod = std::chrono::seconds(2);
constexpr auto kQueryPeriod = std::chrono::seconds(12);
constexpr auto kRoutingPeriod = std::chrono::seconds(20);
constexpr auto kRoutingLook = std::chrono::milliseconds(100);
constexpr std::uint32_t kFirstSequence = 4096;
constexpr std::uint16_t kMediaPort = 5004;
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::string_view kNone = "\u2014";

// Periods compare in whole seconds.
bool passed(std::chrono::steady_clock::duration since, std::chrono::seconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(since) >= period;
}

void send_to(int fd, ::net::Endpoint to, std::span<const std::uint8_t> bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.address.value);
  sa.sin_port = htons(to.port);
  // Errors are of no consequence: the next query follows in 12 s.
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

}  // namespace

std::vector<model::StreamInfo> advert_streams(const livewire::Advert& a, std::string_view nic,
                                              std::uint64_t last_seen_ms) {
  std::vector<model::StreamInfo> out;
  // The source list is read only for ADVT 1, so an advertisement with ADVT 2 makes no entries and
  // refreshes none.
  if (!a.sources_advertisement) return out;
  const std::string terminal = livewire::ip_str(a.terminal_address);
  for (const auto& src : a.sources) {
    model::StreamInfo s;
    // Terminal and psid make the id, and both stay the same when an advertisement is repeated, so
    // the repetition meets its earlier entry in the store. A changed name or group does not make a
    // new id.
    s.id = fmt::format("livewire:{}:{}", terminal, src.psid);
    s.protocol = model::Protocol::livewire;
    s.name = src.name.empty() ? fmt::format("src {}", src.psid) : src.name;
    s.source = terminal;
    s.destination = src.address;
    s.port = kMediaPort;
    s.nic = std::string(nic);
    s.channels = src.channels;
    s.sample_rate = kSampleRate;
    s.codec = "L24 (Livewire)";
    s.last_seen_ms = last_seen_ms;
    s.detail = {{"Terminal", a.terminal_name.empty() ? terminal : a.terminal_name},
                {"Terminal HWID", fmt::format("0x{:04X}", a.hardware_id)},
                {"Announced sources", fmt::format("{} (advd v{})", a.announced_sources, a.advd_version)},
                {"Channel", std::to_string(src.channel)},
                {"Multicast", src.address.empty() ? std::string(kNone) : src.address},
                {"Source", terminal},
                {"Discovery", "Livewire (advd multicast)"}};
    out.push_back(std::move(s));
  }
  return out;
}

model::StreamInfo dest_stream(const livewire::Dest& d, std::string_view device, std::string_view terminal,
                              std::string_view nic, std::uint64_t last_seen_ms) {
  // An empty group means route_of could not work out the stream. The entry is still made, with
  // port and sample rate 0 and a dash for the channel.
  const bool routed = !d.multicast.empty();
  model::StreamInfo s;
  s.id = fmt::format("{}{}:{}", kLivewireDestPrefix, device, d.number);
  s.protocol = model::Protocol::livewire;
  s.name = d.name.empty() ? fmt::format("Port {}", d.number) : d.name;
  s.source = std::string(device);
  s.destination = d.multicast;
  s.port = routed ? kMediaPort : 0;
  s.nic = std::string(nic);
  s.sample_rate = routed ? kSampleRate : 0;
  s.codec = "Livewire (Axia) \u00B7 Destination";
  s.last_seen_ms = last_seen_ms;
  s.detail = {{"Terminal", std::string(terminal.empty() ? device : terminal)},
              {"Port", std::to_string(d.number)},
              {"Channel", routed ? std::to_string(d.channel) : std::string(kNone)},
              {"Routed source", d.address.empty() ? std::string(kNone) : d.address},
              {"Source", std::string(device)},
              {"Discovery", "Livewire lwrp (TCP:93)"}};
  return s;
}

bool apply_livewire_dests(Store& store, std::string_view device, std::string_view terminal, std::string_view nic,
                          const std::vector<livewire::Dest>& dests) {
  bool changed = false;
  // The upsert stands left of ||: the other way round, the first change would short-circuit the
  // rest and leave later destinations unstored.
  for (const auto& d : dests)
    changed = store.upsert(dest_stream(d, device, terminal, nic, model::wall_clock_ms())) || changed;
  return changed;
}

std::vector<LivewireDevice> livewire_devices(const Store& store, std::string_view nic) {
  std::vector<LivewireDevice> out;
  for (const auto& s : store.by_protocol(model::Protocol::livewire)) {
    // Destination entries are stored under the same protocol and are told apart by their id
    // prefix; only an advertised source makes a device one to ask.
    if (s.nic != nic || s.id.starts_with(kLivewireDestPrefix)) continue;
    // A device with eight sources has eight entries but is asked once; the first entry settles its
    // terminal name.
    if (std::any_of(out.begin(), out.end(), [&](const LivewireDevice& d) { return d.address == s.source; })) continue;
    LivewireDevice d{s.source, {}};
    for (const auto& [label, value] : s.detail)
      if (label == "Terminal") {
        d.terminal = value;
        break;
      }
    out.push_back(std::move(d));
  }
  return out;
}

bool lwrp_allowed(std::string_view device, const std::vector<::net::Subnet>& subnets) {
  const auto address = ::net::parse_ipv4(device);
  // An address that does not parse, or an empty subnet list, gives false, so an interface whose
  // subnets are unknown connects to nobody.
  return address && std::any_of(subnets.begin(), subnets.end(),
                                [&](const ::net::Subnet& s) { return ::net::on_subnet(s, *address); });
}

void livewire_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
                   std::shared_ptr<std::atomic<bool>> running, app::EventSink* events) {
  auto log = logging::get("aoip");
  const std::string group = ::net::to_string(livewire::kAdvdGroup);
  // An exception that left the thread's function would end the whole process, so it is logged and
  // only this thread ends.
  try {
    auto listener = open_discovery_listener(livewire::kAdvdPort, livewire::kAdvdGroup, iface, *running,
                                            [&](const std::error_code& e) {
                                              log->warn("Livewire listener setup failed on {} ({}): {}; retry in 3s",
                                                        nic, ::net::to_string(iface), e.message());
                                            });
    if (!listener) return;
    log->info("Livewire discovery via advd on {}:{} via {} ({})", group, livewire::kAdvdPort, nic,
              ::net::to_string(iface));

    auto push = [&] { push_streams(events, store->all()); };
    // The one receive buffer, reused for every datagram.
    std::array<std::uint8_t, livewire::kAdvdBufferBytes> buffer;
    std::optional<std::chrono::steady_clock::time_point> queried;  // none: the first query is due
    std::uint32_t sequence = kFirstSequence;
    auto aging_began = store->now();
    while (running->load()) {
      // Checked on each pass, and a pass without traffic lasts about the 0.5 s of the receive
      // timeout, so a query can go out that much after its 12 s.
      if (!queried || passed(store->now() - *queried, kQueryPeriod)) {
        const auto query = livewire::advd_query(sequence);
        for (std::uint16_t port : livewire::kAdvdQueryPorts) send_to(listener->get(), {livewire::kAdvdGroup, port}, query);
        queried = store->now();
        ++sequence;
      }
      // A timeout or error gives a negative result and falls through to the ageing below, so
      // ageing goes on even on a silent network.
      const ssize_t n = ::recv(listener->get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        // The terminal address inside names the device; the datagram's sender is not used.
        if (auto advert = livewire::parse_advert(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
          bool changed = false;
          // One datagram gives at most one push, however many of its sources changed; upsert
          // stands first so that || cannot skip it.
          for (auto& s : advert_streams(*advert, nic, model::wall_clock_ms()))
            changed = store->upsert(std::move(s)) || changed;
          if (changed) push();
        }
      }
      const auto now = store->now();
      // Reached after a datagram as well as after a timeout, so steady traffic cannot hold ageing
      // back.
      if (passed(now - aging_began, kAgingPeriod)) {
        if (store->age_out()) push();
        aging_began = now;
      }
    }
  } catch (const std::exception& e) {
    log->warn("Livewire advd thread on {} ended: {}", nic, e.what());
  }
}

void livewire_lwrp_loop(std::string nic, std::shared_ptr<Store> store, std::shared_ptr<std::atomic<bool>> running,
                        app::EventSink* events) {
  auto log = logging::get("aoip");
  try {
    while (running->load()) {
      const auto devices = livewire_devices(*store, nic);
      // Read each cycle: the interface may have been given another address meanwhile.
      const auto subnets = devices.empty() ? std::vector<::net::Subnet>{} : ::net::interface_subnets(nic);
      for (const auto& device : devices) {
        if (!running->load()) break;
        if (!lwrp_allowed(device.address, subnets)) {
          log->debug("Livewire routing query to {} left out: not on a subnet of {}", device.address, nic);
          continue;
        }
        auto dests = livewire::query_lwrp(device.address, *running);
        // No answer and an empty list both leave the store as it is: this loop adds and refreshes
        // destinations but removes none. Pushing per device shows early answers while others are
        // still being asked.
        if (dests && apply_livewire_dests(*store, device.address, device.terminal, nic, *dests))
          push_streams(events, store->all());
      }
      // The pause is counted from the end of the cycle, so a round of slow devices moves the next
      // one back by its own length. Short sleeps let a stop be seen within about 100 ms.
      const auto waited_from = store->now();
      while (running->load() && store->now() - waited_from < kRoutingPeriod) std::this_thread::sleep_for(kRoutingLook);
    }
  } catch (const std::exception& e) {
    log->warn("Livewire lwrp thread on {} ended: {}", nic, e.what());
  }
}

}  // namespace aoip::ip::discovery
