/*
 * Encodes mDNS responses and device replies byte by byte in network order, and runs a UDP peer
 * that sends the device replies. Message gathers records, whose data the small encoders such as
 * srv and txt can supply, and serialises them in bytes(). FakeDevice receives on its own thread,
 * stores each request under the mutex and passes it to the current handler. serve() installs a
 * handler that goes through answer(), which picks a ruvo_reply builder by opcode. Until a handler
 * is set, requests are stored but get no reply.
 */
#include "ruvo_fakes.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace test_support {

// Writes each label after its length: "ab.local" becomes 2 'a' 'b' 5 'l' 'o' 'c' 'a' 'l' 0. An
// empty name gives just the final 0. Labels should stay within the 63 bytes DNS permits, as larger
// lengths mean something else on the wire.
Bytes labels(std::string_view dotted) {
  Bytes b;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  b.push_back(0);
  return b;
}

// Returns the message itself so that calls can be chained. The record keeps the default ttl unless
// the caller changes it in answers.
Message& Message::answer(std::string owner, std::uint16_t type, Bytes data) {
  answers.push_back({std::move(owner), type, std::move(data)});
  return *this;
}

Message& Message::additional(std::string owner, std::uint16_t type, Bytes data) {
  additionals.push_back({std::move(owner), type, std::move(data)});
  return *this;
}

Bytes Message::bytes() const {
  // The DNS header: id 0, flags 0x8400 (an authoritative response), no questions, the answer
  // count, no authority records, the additional count. Only the low byte of each count is written,
  // so a section holds at most 255 records.
  Bytes m = {0, 0, 0x84, 0, 0, 0, 0, static_cast<std::uint8_t>(answers.size()), 0, 0, 0,
             static_cast<std::uint8_t>(additionals.size())};
  for (const auto* list : {&answers, &additionals}) {
    for (const auto& r : *list) {
      const Bytes n = labels(r.owner);
      m.insert(m.end(), n.begin(), n.end());
      // The high byte of the type is fixed at 0, which suits types below 256 such as SRV (33).
      m.insert(m.end(), {0, static_cast<std::uint8_t>(r.type), 0x80, 1});
      m.insert(m.end(), {static_cast<std::uint8_t>(r.ttl >> 24), static_cast<std::uint8_t>(r.ttl >> 16),
                         static_cast<std::uint8_t>(r.ttl >> 8), static_cast<std::uint8_t>(r.ttl)});
      m.insert(m.end(), {static_cast<std::uint8_t>(r.data.size() >> 8), static_cast<std::uint8_t>(r.data.size())});
      m.insert(m.end(), r.data.begin(), r.data.end());
    }
  }
  return m;
}

Bytes ptr(std::string_view target) { return labels(target); }

// Priority and weight are 0, then comes the port, high byte first: 4440 is 0x1158 and gives 0x11
// 0x58.
Bytes srv(std::uint16_t port, std::string_view host) {
  Bytes b = {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  const Bytes h = labels(host);
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

// Each string follows its one-byte length, so it can have at most 255 bytes. An empty list gives
// empty data.
Bytes txt(std::initializer_list<std::string_view> strings) {
  Bytes b;
  for (auto s : strings) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

Bytes a(std::uint8_t p, std::uint8_t q, std::uint8_t r, std::uint8_t s) { return {p, q, r, s}; }

namespace ruvo_reply {

namespace {

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Grows the buffer with zeros when the field lies past its end, so builders can write at fixed
// offsets without sizing the buffer first.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v >> 16));
  set16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Lays down the ten bytes that start each reply: protocol, length, transaction, opcode and word8.
// The length stays 0 until finish() fills it in.
Bytes header(std::uint16_t protocol, std::uint16_t tid, std::uint16_t op, std::uint16_t word8 = 0) {
  Bytes b;
  put16(b, protocol);
  put16(b, 0);
  put16(b, tid);
  put16(b, op);
  put16(b, word8);
  return b;
}

// Must be the last step of a builder, because the length at offset 2 is the size at this moment
// and later appends would not be counted.
void finish(Bytes& b) { set16(b, 2, static_cast<std::uint16_t>(b.size())); }

// Appends a NUL-terminated text and gives its offset.
std::uint16_t text(Bytes& b, const std::string& s) {
  // The offset counts from the start of the whole reply, header included, so the text has to go
  // into the same buffer that is sent.
  const auto at = static_cast<std::uint16_t>(b.size());
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return at;
}

}  // namespace

// Reads 0 when the field does not fit, so a request too short to hold an opcode gives 0, which
// answer() leaves unanswered.
std::uint16_t be16_at(const Bytes& b, std::size_t at) {
  return b.size() < at + 2 ? 0 : static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint16_t transaction(const Bytes& r) { return be16_at(r, 4); }
std::uint16_t opcode(const Bytes& r) { return be16_at(r, 6); }

// The counts land at offsets 12 and 14, and four zero words bring the reply to 24 bytes.
Bytes channel_count(std::uint16_t tid, std::uint16_t tx, std::uint16_t rx) {
  Bytes b = header(0x27FF, tid, 0x1000, 1);
  put16(b, 0);
  put16(b, tx);
  put16(b, rx);
  for (int i = 0; i < 4; ++i) put16(b, 0);
  finish(b);
  return b;
}

// After the entry count come pairs of code and value offset in bytes 12 to 19. The offsets 20 and
// 24 must match the two set32 calls below, which extend the reply to 28 bytes.
Bytes device_settings(std::uint16_t tid, std::uint32_t sample_rate) {
  Bytes b = header(0x27FF, tid, 0x1100, 1);
  b.push_back(0);
  b.push_back(2);  // two entries
  put16(b, 0x8020);
  put16(b, 20);
  put16(b, 0x8204);
  put16(b, 24);
  set32(b, 20, sample_rate);
  set32(b, 24, 0x00010002);
  finish(b);
  return b;
}

// Fixed 8-byte records come first, then one 4-byte value that all of them point to, then the
// names. With two channels the records start at 12 and 20, the value at 28 and the first name at
// 32.
Bytes tx_page(std::uint16_t tid, const std::vector<std::pair<std::uint16_t, std::string>>& channels) {
  Bytes b = header(0x27FF, tid, 0x2000, 1);
  b.push_back(static_cast<std::uint8_t>(channels.size()));
  b.push_back(static_cast<std::uint8_t>(channels.size()));
  const std::size_t records = 12;
  b.resize(records + 8 * channels.size() + 4, 0);  // the records, then a value of 4 bytes
  const std::size_t value = records + 8 * channels.size();
  set32(b, value, 0xAABBCCDD);
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const std::size_t r = records + 8 * k;
    set16(b, r, channels[k].first);
    set16(b, r + 2, static_cast<std::uint16_t>(value));
    set16(b, r + 4, 7);
    // text() appends to b and may reallocate it, so the record is addressed by offset and not
    // through a pointer.
    set16(b, r + 6, text(b, channels[k].second));
  }
  finish(b);
  return b;
}

// Works like tx_page but with 20-byte records: for two channels, records at 12 and 32, four bytes
// at 52, and text from 56. A text offset of 0 marks an absent transmit channel or device; real
// text cannot start there because the header does.
Bytes rx_page(std::uint16_t tid, const std::vector<RxChannel>& channels) {
  Bytes b = header(0x27FF, tid, 0x3000, 1);
  b.push_back(static_cast<std::uint8_t>(channels.size()));
  b.push_back(static_cast<std::uint8_t>(channels.size()));
  const std::size_t records = 12;
  b.resize(records + 20 * channels.size() + 4, 0);
  if (b.size() < 32) b.resize(32, 0);  // an empty page still carries a body
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const std::size_t r = records + 20 * k;
    set16(b, r, channels[k].number);
    set16(b, r + 6, channels[k].tx_channel.empty() ? 0 : text(b, channels[k].tx_channel));
    set16(b, r + 8, channels[k].tx_device.empty() ? 0 : text(b, channels[k].tx_device));
    set16(b, r + 10, text(b, channels[k].name));
    set16(b, r + 12, 0);
    set16(b, r + 14, channels[k].status);
  }
  finish(b);
  return b;
}

Bytes rx_flow(std::uint16_t tid, const Flow& f) {
  Bytes b = header(0x2809, tid, 0x3600, 1);
  // This reply has a fixed size with no text, so it is zeroed at full length first and the known
  // fields are set in place.
  b.resize(116, 0);
  set32(b, 24, f.sample_rate);
  set16(b, 30, f.bit_depth);
  set32(b, 56, f.aux);
  set16(b, 102, f.port);
  // The address is already four bytes in wire order, so it is copied without swapping.
  std::memcpy(b.data() + 104, f.ip, 4);
  finish(b);
  return b;
}

}  // namespace ruvo_reply

namespace {

// Gives a bound socket, or -1 with nothing left open. inet_pton accepts only numeric addresses, so
// a host name fails here.
int bind_udp(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeDevice::FakeDevice(std::string address, std::string other_address, std::uint16_t port)
    : address_(std::move(address)), other_address_(std::move(other_address)) {
  fd_ = bind_udp(address_, port);
  other_fd_ = bind_udp(other_address_, port);
  if (fd_ < 0 || other_fd_ < 0) {
    // The destructor does not run when the constructor throws, so whichever socket did open is
    // closed here.
    if (fd_ >= 0) ::close(fd_);
    if (other_fd_ >= 0) ::close(other_fd_);
    throw std::runtime_error("fake device: cannot bind " + address_ + " or " + other_address_);
  }
  // Started last, once both sockets are bound, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

FakeDevice FakeDevice::on_loopback() {
  std::random_device rd;
  std::uniform_int_distribution<int> byte(1, 254);
  // A random pair may already be taken, so a failed bind leads to another draw. The 52nd failure
  // in a row is passed on to the caller.
  for (int attempt = 0;; ++attempt) {
    const std::string net = "127." + std::to_string(byte(rd)) + "." + std::to_string(byte(rd)) + ".";
    try {
      // The thread holds this object's address and moving is deleted, so the device has to be
      // returned as a temporary, which C++17 constructs directly in the caller's variable.
      return FakeDevice(net + "1", net + "2");
    } catch (const std::runtime_error&) {
      if (attempt > 50) throw;
    }
  }
}

FakeDevice::~FakeDevice() {
  // The thread is joined before the sockets close, so run() never polls a closed descriptor. An
  // idle thread notices stop_ within about 20 ms.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(other_fd_);
}

void FakeDevice::serve(DeviceModel model) {
  // The handler owns the model, so later changes to the caller's copy have no effect; call serve()
  // again to change the answers.
  set_handler([model = std::move(model)](const Bytes& request) { return answer(model, request); });
}

void FakeDevice::set_handler(Handler h) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(h);
}

std::vector<Bytes> FakeDevice::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Outgoing> FakeDevice::answer(const DeviceModel& m, const Bytes& req) {
  using namespace ruvo_reply;
  const std::uint16_t tid = transaction(req);
  switch (opcode(req)) {
    case 0x1000:
      return {{channel_count(tid, static_cast<std::uint16_t>(m.tx.size()), static_cast<std::uint16_t>(m.rx.size()))}};
    case 0x1100: return {{device_settings(tid, m.sample_rate)}};
    case 0x2000: {
      const std::size_t first = be16_at(req, 12);
      std::vector<std::pair<std::uint16_t, std::string>> page;
      // A page stops after 16 channels or at the last one: starting at 17 with 20 channels gives
      // 17 to 20, and starting at 21 gives an empty page.
      for (std::size_t n = first; n < first + 16 && n <= m.tx.size(); ++n)
        page.emplace_back(static_cast<std::uint16_t>(n), m.tx[n - 1]);
      return {{tx_page(tid, page)}};
    }
    case 0x3000: {
      const std::size_t first = be16_at(req, 12);
      std::vector<RxChannel> page;
      for (std::size_t n = first; n < first + 16 && n <= m.rx.size(); ++n) page.push_back(m.rx[n - 1]);
      return {{rx_page(tid, page)}};
    }
    case 0x3600: {
      // The receive channel is read from offset 18. A channel without a flow gets no reply at all,
      // not an error reply.
      auto it = m.flows.find(be16_at(req, 18));
      if (it == m.flows.end()) return {};
      return {{rx_flow(tid, it->second)}};
    }
    default: return {};
  }
}

void FakeDevice::run() {
  std::vector<std::uint8_t> buf(9000);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout returns control to the stop_ check even when no request arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Bytes request(buf.begin(), buf.begin() + n);
    Handler h;
    {
      // The request is stored before any reply goes out, so a test that has received the reply
      // will find it in requests(). The handler is copied and called after the lock is released,
      // so it may itself call requests() or set_handler().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      h = handler_;
    }
    if (!h) continue;
    // Replies go to the request's sender in the handler's order; an empty list sends nothing.
    for (const auto& out : h(request))
      ::sendto(out.from_other ? other_fd_ : fd_, out.bytes.data(), out.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace test_support
