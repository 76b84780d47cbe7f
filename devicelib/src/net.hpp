#pragma once
// Small POSIX socket helpers: an owning descriptor, time-outs, address texts.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::net {

// Owns one file descriptor and closes it on destruction.
class socket_fd {
 public:
  socket_fd() = default;
  explicit socket_fd(int fd) : fd_(fd) {}
  ~socket_fd() { reset(); }
  socket_fd(socket_fd&& o) noexcept : fd_(o.release()) {}
  socket_fd& operator=(socket_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  socket_fd(const socket_fd&) = delete;
  socket_fd& operator=(const socket_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sets SO_RCVTIMEO (whole seconds plus the remainder in microseconds).
bool set_receive_timeout(int fd, std::int64_t ms);

// Sets an int socket option; the result tells whether the system took it.
bool set_int_option(int fd, int level, int name, int value);

// Dotted IPv4 text to an address; nothing when the text is not one.
std::optional<in_addr> parse_ipv4(const std::string& text);

// An address (network order) as dotted text.
std::string ipv4_text(std::uint32_t addr);

// One IPv4 address of a network interface.
struct interface_address {
  std::string name;
  unsigned index = 0;
  std::uint32_t addr = 0;  // network order
  std::uint32_t mask = 0;  // network order
  bool up = false;
  bool loopback = false;
};

// The system's IPv4 interface addresses; nothing when the list cannot be read.
std::optional<std::vector<interface_address>> ipv4_interfaces();

// Whether a device at `addr` (network order) may be asked from the interface named by
// `interface` (its name or dotted address, as a context holds it): a host on one of that
// interface's subnets, or a loopback address (a device of this computer). With an empty
// text, or one that names no interface that is up and not loopback (the browser then works
// on any interface), every address may be asked.
bool reachable_from(const std::string& interface, std::uint32_t addr);

}  // namespace ruvo::net
