#include "browser.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>

#include "dns.hpp"

namespace ruvo::mdns {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t names_per_message = 4;
constexpr std::size_t receive_buffer = 4096;

std::uint32_t group_address() { return net::parse_ipv4(mdns_group)->s_addr; }

struct chosen_interface {
  std::uint32_t addr = INADDR_ANY;
  std::string name;    // as the address list names it (an address label included)
  std::string device;  // the network device: the name without a label
  unsigned index = 0;  // 0: any interface
};

// The address to join and send on, and its interface: the first interface that is up, not
// loopback, and whose dotted address or name equals the text; else any.
chosen_interface choose_interface(const std::string& text) {
  if (text.empty()) return {};
  const auto list = net::ipv4_interfaces();
  if (!list) return {};
  for (const auto& a : *list) {
    if (!a.up || a.loopback) continue;
    if (net::ipv4_text(a.addr) != text && a.name != text) continue;
    chosen_interface c{a.addr, a.name, a.name.substr(0, a.name.find(':')), 0};
    c.index = ::if_nametoindex(c.device.c_str());
    return c;
  }
  return {};
}

// Keeps datagrams that carry no records (questions only: our own queries as the multicast
// loop-back returns them, and everybody else's) out of the receive buffer, where they would
// crowd out answers. The filter sees the UDP header, then the DNS header.
void drop_question_only_datagrams(int fd) {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8 + 6),       // answer and authority counts
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 8 + 10),      // additional count
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),                    // drop
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),          // keep whole
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);  // without it: read and passed over
}

}  // namespace

bool accept_datagram(std::uint32_t destination, std::uint32_t source, unsigned ifindex,
                     std::span<const local_subnet> subnets, unsigned own_ifindex) {
  if (own_ifindex != 0 && ifindex != own_ifindex) return false;
  if (destination == group_address()) return true;
  for (const auto& s : subnets) {
    if (s.ifindex != ifindex || s.mask == 0) continue;
    if ((source & s.mask) == (s.addr & s.mask)) return true;
  }
  return false;
}

browser::browser() : impl_(std::make_unique<browser_impl>()) {}

browser::~browser() { stop(); }

bool browser::running() const {
  std::lock_guard lock(lifecycle_);
  return thread_.joinable();
}

bool browser::start(const std::string& interface) {
  std::lock_guard lock(lifecycle_);
  if (thread_.joinable()) return true;
  stop_flag_ = false;
  const chosen_interface chosen = choose_interface(interface);
  const std::uint32_t addr = chosen.addr;

  auto fail = [this](int err) {
    socket_.reset();
    last_error_ = err;
    return false;
  };
  net::socket_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(errno);
  net::set_int_option(s.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  net::set_int_option(s.get(), SOL_SOCKET, SO_REUSEPORT, 1);
  net::set_int_option(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, 1);
  net::set_int_option(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
#ifdef IP_MULTICAST_ALL
  // Otherwise Linux delivers every group that any socket on the machine joined.
  net::set_int_option(s.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
  // Every browser of the program binds port 5353 with address reuse, and the kernel spreads
  // the datagrams of the port over those sockets, multicast ones included, whatever
  // interface they came in on. Bound to its device, the socket forms a group of its own and
  // is handed exactly the datagrams of its interface (no privilege needed since Linux 5.7);
  // where the system refuses, the interface check below still keeps other interfaces'
  // datagrams out.
  if (chosen.index != 0)
    ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, chosen.device.c_str(),
                 static_cast<socklen_t>(chosen.device.size() + 1));
  // The destination and arrival interface of each datagram, for the interface and
  // link-local checks.
  net::set_int_option(s.get(), IPPROTO_IP, IP_PKTINFO, 1);
  drop_question_only_datagrams(s.get());

  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group_address();
  mreq.imr_interface.s_addr = addr;
  if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail(errno);
  in_addr out_if{};
  out_if.s_addr = addr;
  ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof out_if);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(mdns_port);
  local.sin_addr.s_addr = INADDR_ANY;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(errno);
  const int flags = ::fcntl(s.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);

  socket_ = std::move(s);
  last_error_ = 0;
  chosen_name_ = chosen.name;
  chosen_index_ = chosen.index;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(e.code().value());
  }
  return true;
}

void browser::stop() {
  std::lock_guard lock(lifecycle_);
  if (!thread_.joinable()) return;
  stop_flag_ = true;
  thread_.join();
  socket_.reset();
}

std::size_t browser::wait_for(std::size_t minimum, std::uint32_t ms) {
  std::unique_lock lock(impl_->mutex);
  const auto count = [&] { return impl_->published_devices.size(); };
  const auto deadline = clock::now() + milliseconds(ms);
  while (!(minimum != 0 && count() >= minimum)) {
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return count();
}

std::vector<device_record> browser::devices() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<device_record> out;
  out.reserve(impl_->published_devices.size());
  for (const auto& [key, rec] : impl_->published_devices) out.push_back(rec);
  return out;
}

std::vector<bundle_record> browser::bundles_for(const std::string& owner) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bundles_of(owner);
}

std::vector<service_record> browser::services(const std::string& type) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->services_of(type);
}

void browser::add_service_type(const std::string& type) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& t : impl_->service_types)
    if (t == type) return;
  impl_->service_types.push_back(type);
}

void browser::refresh_subnets() {
  const auto list = net::ipv4_interfaces();
  if (!list) return;
  std::vector<local_subnet> subnets;
  for (const auto& a : *list) {
    if (!chosen_name_.empty() && a.name != chosen_name_) continue;
    subnets.push_back({a.index, a.addr, a.mask});
  }
  subnets_ = std::move(subnets);
}

void browser::send_message(const std::vector<std::uint8_t>& msg) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(mdns_port);
  to.sin_addr.s_addr = group_address();
  ::sendto(socket_.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void browser::send_browse() {
  std::vector<dns::question> questions;
  for (auto t : {arc_type, cmc_type, dbc_type, chan_type}) questions.push_back({std::string(t), dns::type_ptr});
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& t : impl_->service_types) questions.push_back({t, dns::type_ptr});
  }
  if (auto msg = dns::build_query(questions)) send_message(*msg);
}

void browser::send_resolve(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); i += names_per_message) {
    std::vector<dns::question> questions;
    for (std::size_t j = i; j < names.size() && j < i + names_per_message; ++j) {
      questions.push_back({names[j], dns::type_srv});
      questions.push_back({names[j], dns::type_txt});
    }
    if (auto msg = dns::build_query(questions)) send_message(*msg);
  }
}

void browser::send_address(const std::vector<std::string>& hosts) {
  for (std::size_t i = 0; i < hosts.size(); i += names_per_message) {
    std::vector<dns::question> questions;
    for (std::size_t j = i; j < hosts.size() && j < i + names_per_message; ++j)
      questions.push_back({hosts[j], dns::type_a});
    if (auto msg = dns::build_query(questions)) send_message(*msg);
  }
}

std::size_t browser::query_budget(clock::time_point now) {
  constexpr double per_second = static_cast<double>(max_query_names_per_second);
  const double elapsed = std::chrono::duration<double>(now - tokens_at_).count();
  query_tokens_ = std::min(per_second, query_tokens_ + elapsed * per_second);
  tokens_at_ = now;
  return static_cast<std::size_t>(query_tokens_);
}

void browser::receive_one(std::vector<std::uint8_t>& buffer) {
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_.get(), &mh, 0);
  if (n <= 0) return;  // receive errors and empty datagrams are passed over
  std::uint32_t destination = 0;
  unsigned ifindex = 0;
  bool have_info = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      destination = info.ipi_addr.s_addr;
      ifindex = static_cast<unsigned>(info.ipi_ifindex);
      have_info = true;
    }
  }
  if (!have_info || !accept_datagram(destination, from.sin_addr.s_addr, ifindex, subnets_, chosen_index_)) return;
  handle_datagram(buffer.data(), static_cast<std::size_t>(n), *impl_);
}

void browser::run() {
  std::vector<std::uint8_t> buffer(receive_buffer);
  // Whatever fails in here (memory included) costs one datagram or one round of queries,
  // never the thread or the process.
  try {
    refresh_subnets();
    send_browse();
  } catch (...) {
  }
  const auto t0 = clock::now();
  auto resolve_at = t0 + milliseconds(150);
  auto ptr_at = t0 + milliseconds(800);
  auto sweep_at = t0 + milliseconds(2000);

  while (!stop_flag_) {
    try {
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) receive_one(buffer);
    } catch (...) {
    }
    try {
      const auto now = clock::now();
      const bool fast = now - t0 < milliseconds(8000);
      if (now >= resolve_at) {
        resolve_at = now + milliseconds(fast ? 150 : 500);
        // Names announced since the last round, those still known and unresolved, as far as
        // this second's budget goes; the sweep asks again for the rest.
        std::vector<std::string> names;
        {
          std::lock_guard lock(impl_->mutex);
          names.swap(impl_->pending_resolve);
          std::erase_if(names, [&](const std::string& n) {
            return !impl_->instances.contains(n) || impl_->resolved(n);
          });
        }
        names.resize(std::min(names.size(), query_budget(now)));
        query_tokens_ -= static_cast<double>(names.size());
        send_resolve(names);
      }
      if (now >= ptr_at) {
        ptr_at = now + milliseconds(fast ? 800 : 15000);
        send_browse();
      }
      if (now >= sweep_at) {
        sweep_at = now + milliseconds(fast ? 1000 : 4000);
        // Unresolved names due to be asked again, spaced out per name and within the budget.
        browser_impl::requeries again;
        {
          std::lock_guard lock(impl_->mutex);
          again = impl_->take_requeries(now, query_budget(now));
        }
        query_tokens_ -= static_cast<double>(again.resolve.size() + again.address.size());
        send_resolve(again.resolve);
        send_address(again.address);
        refresh_subnets();
      }
    } catch (...) {
    }
  }
}

}  // namespace ruvo::mdns
