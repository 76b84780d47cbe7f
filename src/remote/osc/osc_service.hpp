#pragma once
// The OSC service: one UDP socket on 0.0.0.0 and its two threads, "osc-recv" (receives,
// admits the sender before anything is decoded, carries the messages out) and
// "osc-feedback" (the 50 ms tick), both on one shared osc::Inner. apply() makes the running
// service match a settings record: off, the same port with new targets, or a fresh listener
// (the old one stopped and joined before the new socket is bound).
//
// Locks: the state lock is held for the whole of apply() (which may join the old threads,
// about 100 ms) and for status(); the service takes no other lock of its own. The threads
// never take the state lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/player_control.hpp"
#include "remote/osc/osc_inner.hpp"
#include "remote/osc/osc_settings.hpp"
#include "remote/remote_access.hpp"

namespace osc {

struct Listener {
  std::shared_ptr<Inner> inner;
  std::thread recv, feedback;
  std::uint16_t port = 0;  // as bound (the system's choice for port 0)
};

struct ServiceState {
  std::optional<Listener> listener;
  std::optional<std::string> error;
  bool running = false;
};

// The installation serial of this computer (machine_info::HARDWARE_SERIAL).
SerialSource machine_serial_source();

class OscService {
 public:
  OscService(PlayerControl& control, remote_access::RemoteAccess access, SerialSource serial = machine_serial_source(),
             Clock clock = std::chrono::steady_clock::now);
  ~OscService();

  OscStatus apply(const OscSettings& settings);
  OscStatus status();
  // The bound port while running (tests and logs).
  std::optional<std::uint16_t> bound_port();
  // The running listener's shared record (tests); null when off.
  std::shared_ptr<Inner> inner();

 private:
  void drop_listener(ServiceState& state);

  PlayerControl& control_;
  remote_access::RemoteAccess access_;
  SerialSource serial_;
  Clock clock_;
  std::mutex mutex_;
  ServiceState state_;
};

// Start-up: the stored settings, checked (a bad stored target is dropped with an error line,
// keeping the stored switch and port), then applied.
void start_from_settings(OscService& service);

}  // namespace osc
