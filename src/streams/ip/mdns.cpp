#include "streams/ip/mdns.hpp"

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "net/socket.hpp"
#include "streams/dante/query.hpp"
#include "streams/ip/events.hpp"

namespace aoip::ip::discovery {

namespace {

constexpr int kWarmUpSteps = 10;
constexpr auto kWarmUpStep = std::chrono::milliseconds(500);
constexpr auto kRoundPause = std::chrono::milliseconds(1500);
constexpr auto kStopLook = std::chrono::milliseconds(100);
constexpr std::int64_t kQueryAgainSecs = 5;        // while the entry has no destination
constexpr std::int64_t kQueryRefreshSecs = 60;     // once it has one
constexpr std::int64_t kDescribeAgainSecs = 60;
constexpr std::int64_t kAgingSecs = 2;
constexpr std::string_view kNone = "\u2014";
constexpr std::string_view kRtspSuffix = "._rtsp._tcp";

std::shared_mutex& worker_gate() {
  static auto* gate = new std::shared_mutex;
  return *gate;
}

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

template <class T>
std::string some(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, ::net::Ipv4>)
    return fmt::format("Some({})", ::net::to_string(*v));
  else
    return fmt::format("Some({})", *v);
}

// The interface's subnet as the system holds it; only the interface's own address when the
// mask cannot be learnt, so that nothing is asked that may lie off the link.
rtsp::Subnet subnet_of(::net::Ipv4 iface) {
  return ::net::subnet_of_address(iface).value_or(::net::Subnet{iface, ::net::Ipv4{0xFFFFFFFF}});
}

}  // namespace

model::StreamInfo mdns_stream(model::Protocol protocol, std::string_view name, std::string_view address,
                              std::string_view nic) {
  const bool dante = protocol == model::Protocol::dante;
  model::StreamInfo s;
  s.id = dante ? fmt::format("dante:{}", address) : fmt::format("ravenna:{}", name.empty() ? address : name);
  s.protocol = protocol;
  s.name = std::string(name.empty() ? address : name);
  s.source = std::string(address);
  s.nic = std::string(nic);
  s.codec = dante ? "Dante \u00b7 mDNS" : "RAVENNA \u00b7 mDNS";
  s.last_seen_ms = model::wall_clock_ms();
  s.detail = {{"Service", std::string(name.empty() ? kNone : name)},
              {"Source", std::string(address)},
              {"Discovery", "mDNS / DNS-SD"}};
  return s;
}

std::string_view session_name(std::string_view instance) {
  const std::size_t at = instance.find(kRtspSuffix);
  return at == std::string_view::npos ? instance : instance.substr(0, at);
}

void spawn_detached(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    thread_name::set(name);
    try {
      body();
    } catch (const std::exception& e) {
      logging::get("aoip")->warn("{} ended: {}", name, e.what());
    } catch (...) {
      logging::get("aoip")->warn("{} ended", name);
    }
  }).detach();
}

void settle_workers() { std::unique_lock settled(worker_gate()); }

InFlight& describes_in_flight() {
  static auto* set = new InFlight;
  return *set;
}

void describe_worker(DescribeJob job) {
  // A job that waited in the pool's queue past a stop asks nothing.
  if (!job.running->load()) return;
  auto log = logging::get("aoip");
  auto description = rtsp::describe(job.host, job.port, job.session, job.allowed, job.timeouts);
  if (!description) {
    log->debug("RTSP DESCRIBE {}:{} {} failed: {}", job.host, job.port, job.session, description.error());
    return;
  }
  std::shared_lock gate(worker_gate());
  if (!job.running->load()) return;
  if (!job.store->apply_sdp(job.stream_id, *description)) return;
  log->info("RAVENNA SDP via RTSP {}:{} for {}", job.host, job.port, job.session);
  if (job.described)
    job.described->store(true);
  else
    push_streams(job.events, job.store->all());
}

// A place among the pool's running workers, given back when the thread ends or, when it was
// never started, when its body is dropped.
class DescribePool::Lease {
 public:
  explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (released_) return;
    std::lock_guard lock(state_->mutex);
    --state_->running;
  }
  // Called with the pool's lock held, by a worker that found nothing more to do.
  void release_locked() {
    --state_->running;
    released_ = true;
  }

 private:
  std::shared_ptr<State> state_;
  bool released_ = false;
};

DescribePool::DescribePool(std::size_t workers, std::size_t queue) : state_(std::make_shared<State>()) {
  state_->workers = std::max<std::size_t>(workers, 1);
  state_->limit = queue;
}

namespace {
// "rtsp-describe:" and the key of the stream id (the session name, or the address).
std::string describe_thread_name(const std::string& stream_id) {
  return "rtsp-describe:" + stream_id.substr(stream_id.find(':') + 1);
}
}  // namespace

bool DescribePool::submit(DescribeJob job, InFlight::Claim claim, const Spawn& spawn) {
  const std::string name = describe_thread_name(job.stream_id);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running >= state_->workers) {
      if (state_->queue.size() >= state_->limit) return false;
      state_->queue.push_back(Item{std::move(job), std::move(claim)});
      return true;
    }
    ++state_->running;
  }
  auto lease = std::make_shared<Lease>(state_);
  auto item = std::make_shared<Item>(Item{std::move(job), std::move(claim)});
  spawn(name, [state = state_, lease, item] { work(state, *lease, std::move(*item)); });
  return true;
}

void DescribePool::work(const std::shared_ptr<State>& state, Lease& lease, Item item) {
  for (;;) {
    thread_name::set(describe_thread_name(item.job.stream_id));
    describe_worker(std::move(item.job));
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      lease.release_locked();
      return;  // the last job's claim goes with `item`
    }
    item = std::move(state->queue.front());  // releases the finished job's claim
    state->queue.pop_front();
  }
}

std::size_t DescribePool::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t DescribePool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

DescribePool& describe_pool() {
  static auto* pool = new DescribePool(kDescribeWorkers, kDescribeQueue);
  return *pool;
}

namespace {

// Whether a device may be asked from the interface with this subnet: the same rule as for
// the RTSP requests and the routing queries, and a device of this computer (loopback), whose
// queries never leave it.
bool on_interface_subnet(const std::optional<rtsp::Subnet>& allowed, std::string_view address) {
  if (!allowed) return true;
  const auto ip = ::net::parse_ipv4(address);
  return ip && (ip->value >> 24 == 127 || ::net::on_subnet(*allowed, *ip));
}

}  // namespace

void dante_query_worker(QueryJob job) {
  auto known = job.store->dante_ips();
  std::erase_if(known, [&](const std::string& a) { return !on_interface_subnet(job.allowed, a); });
  const auto info = dante::query(*job.bridge, job.address, job.name, known, job.key);
  if (!info) return;
  std::shared_lock gate(worker_gate());
  if (!job.running->load()) return;
  if (!job.store->apply_dante(job.stream_id, *info)) return;
  logging::get("aoip")->info("Dante {} @ {}: {} ch, {} Hz, mcast {}, unicast {}, port {}", job.name, job.address,
                             some(info->tx_channels), info->sample_rate, some(info->multicast), some(info->unicast),
                             info->port);
  push_streams(job.events, job.store->all());
}

MdnsPoll::MdnsPoll(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
                   std::shared_ptr<std::atomic<bool>> running, app::EventSink* events, dante::Bridge& bridge,
                   Spawn spawn)
    : nic_(std::move(nic)),
      key_(::net::to_string(iface)),
      store_(std::move(store)),
      running_(std::move(running)),
      events_(events),
      bridge_(bridge),
      spawn_(std::move(spawn)),
      allowed_(subnet_of(iface)),
      aged_(store_->now()) {}

void MdnsPoll::warm_up() {
  for (int i = 0; i < kWarmUpSteps && running_->load(); ++i) bridge_.warm_up(key_, kWarmUpStep);
  aged_ = store_->now();
}

void MdnsPoll::push() const { push_streams(events_, store_->all()); }

void MdnsPoll::push_if_described() {
  if (described_->exchange(false)) push();
}

void MdnsPoll::start(const std::string& name, std::function<void()> body) {
  try {
    spawn_(name, std::move(body));
  } catch (const std::system_error& e) {
    logging::get("aoip")->warn("{}: thread spawn failed: {}", name, e.code().message());
  }
}

void MdnsPoll::maybe_query_dante(const dante::Device& device) {
  const auto entry = store_->find("dante:" + device.address);
  const std::int64_t interval = !entry || entry->destination.empty() ? kQueryAgainSecs : kQueryRefreshSecs;
  const auto now = store_->now();
  if (auto it = query_times_.find(device.address);
      it != query_times_.end() && whole_seconds(now - it->second) < interval)
    return;
  // The attempt counts as made (and is repeated after the interval) whatever follows.
  query_times_.insert_or_assign(device.address, now);
  if (!on_interface_subnet(allowed_, device.address)) {
    logging::get("aoip")->debug("Dante device query to {} left out: not on the subnet {} of {}", device.address,
                                ::net::to_string(allowed_), nic_);
    return;
  }
  if (bridge_.query_running(device.address)) return;
  start("dante-query:" + device.address,
        [job = QueryJob{"dante:" + device.address, device.name, device.address, key_, store_, running_, events_,
                        &bridge_, allowed_}]() mutable { dante_query_worker(std::move(job)); });
}

void MdnsPoll::maybe_describe(const std::string& id, const std::string& session,
                              const dante::ServiceInstance& instance, std::uint16_t port) {
  // An entry the store refused (at its cap) is not described: nothing would take the result.
  if (const auto entry = store_->find(id); !entry || !entry->sdp.empty()) return;
  const auto now = store_->now();
  if (auto it = describe_times_.find(id);
      it != describe_times_.end() && whole_seconds(now - it->second) < kDescribeAgainSecs)
    return;
  // The attempt counts as made (and is repeated after the interval) whatever follows, but
  // for a full queue, which leaves it to a later round.
  describe_times_.insert_or_assign(id, now);
  auto claim = describes_in_flight().claim(id);
  if (!claim) return;
  DescribeJob job{events_, instance.address, port, session, id, running_, store_, allowed_, {}, described_};
  try {
    if (!describe_pool().submit(std::move(job), std::move(*claim), spawn_)) describe_times_.erase(id);
  } catch (const std::system_error& e) {
    logging::get("aoip")->warn("{}: thread spawn failed: {}", describe_thread_name(id), e.code().message());
  }
}

void MdnsPoll::round() {
  const auto devices = bridge_.list_dante_devices(key_);
  bool changed = false;
  for (const auto& d : devices) {
    auto entry = mdns_stream(model::Protocol::dante, d.name, d.address, nic_);
    const auto [found, renamed] = store_->touch_or_rename(entry.id, entry.name);
    changed |= found ? renamed : store_->upsert(std::move(entry));
  }
  for (const auto& d : devices) maybe_query_dante(d);

  std::set<std::string, std::less<>> sessions;
  bool complete = true;
  for (std::size_t t = 0; t < dante::kListedServiceTypes; ++t) {
    std::map<std::string, std::uint16_t, std::less<>> ports;
    const auto instances = bridge_.try_list_services(key_, dante::kServiceTypes[t]);
    complete &= instances.has_value();
    if (!instances) continue;
    for (const auto& instance : *instances) {
      const std::string session(session_name(instance.instance));
      if (instance.address == "0.0.0.0") continue;
      ports.insert_or_assign(session, instance.port);
      auto entry = mdns_stream(model::Protocol::ravenna, session, instance.address, nic_);
      const std::string id = entry.id;
      sessions.insert(id);
      const auto [found, renamed] = store_->touch_or_rename(id, entry.name);
      changed |= found ? renamed : store_->upsert(std::move(entry));
      maybe_describe(id, session, instance, ports.at(session));
    }
  }
  // A session the library no longer lists said goodbye (or made room for others): its entry
  // goes at once when it was last heard here, rather than after the store's time to live.
  if (complete) {
    bool removed = false;
    for (const auto& id : listed_sessions_) {
      if (sessions.contains(id)) continue;
      if (const auto entry = store_->find(id); entry && entry->nic == nic_) removed |= store_->remove(id);
    }
    if (removed) push();
    listed_sessions_ = std::move(sessions);
  }

  const auto now = store_->now();
  if (whole_seconds(now - aged_) >= kAgingSecs) {
    changed |= store_->age_out();
    aged_ = now;
    // The times of ids the store no longer holds (aged out, refused, removed) go with them.
    std::erase_if(describe_times_, [&](const auto& item) { return !store_->contains(item.first); });
    std::erase_if(query_times_, [&](const auto& item) { return !store_->contains("dante:" + item.first); });
  }
  // Once per round whatever changed: a flood of new sessions costs one list, not one each.
  changed |= described_->exchange(false);
  if (changed) push();
}

void libdante_poll_loop(::net::Ipv4 iface, std::string nic, std::shared_ptr<Store> store,
                        std::shared_ptr<std::atomic<bool>> running, app::EventSink* events, dante::Bridge& bridge) {
  auto log = logging::get("aoip");
  try {
    log->info("Discovery via libdante on {} ({})", nic, ::net::to_string(iface));
    MdnsPoll poll(iface, std::move(nic), std::move(store), running, events, bridge);
    poll.warm_up();
    while (running->load()) {
      poll.round();
      for (auto slept = std::chrono::milliseconds(0); slept < kRoundPause && running->load(); slept += kStopLook) {
        std::this_thread::sleep_for(kStopLook);
        poll.push_if_described();
      }
    }
  } catch (const std::exception& e) {
    log->warn("mDNS thread on {} ended: {}", ::net::to_string(iface), e.what());
  }
}

}  // namespace aoip::ip::discovery
