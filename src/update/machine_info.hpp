#pragma once
// The installation serial: "KWEN" and the first 24 hex digits of a SHA-256 over three facts
// of this machine (CPU brand, machine id, hardware address of the first physical Ethernet
// interface). It identifies the computer without revealing those facts and carries no rights.
//
// Threads: HARDWARE_SERIAL may be read from any thread. The first reader computes it (a few
// small file reads); readers that arrive meanwhile block until it is stored, later readers
// get it at once. It is computed at most once per process.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace machine_info {

struct MachineFacts {
  std::string cpu;     // the first "model name" of proc/cpuinfo
  std::string serial;  // etc/machine-id, else var/lib/dbus/machine-id
  std::string mac;     // first physical Ethernet interface, upper case "AA:BB:CC:DD:EE:FF"
};

// Reads the facts below `root` ("/" in the program; tests pass a fake tree). Each fact is
// trimmed; one that cannot be read is empty. Never fails.
MachineFacts collect_raw(const std::filesystem::path& root = "/");

// 24 lower-case hex digits: the first 12 bytes of SHA-256("cpu|serial|mac").
std::string fingerprint(const MachineFacts& facts);

// "KWEN" followed by the fingerprint: 28 characters.
std::string serial_of(const MachineFacts& facts);

// A serial computed once, on first use, from the facts its collector returns.
class Serial {
 public:
  explicit Serial(std::function<MachineFacts()> collect);
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Computes the serial on the first call; concurrent callers wait for it.
  const std::string& get() const;
  // Whether get() would answer at once.
  bool known() const { return known_.load(std::memory_order_acquire); }

 private:
  std::function<MachineFacts()> collect_;
  mutable std::once_flag once_;
  mutable std::string value_;
  mutable std::atomic<bool> known_{false};
};

// This computer's serial, from collect_raw("/").
extern const Serial HARDWARE_SERIAL;

// Starts an unnamed, detached thread that computes HARDWARE_SERIAL unless it is known.
void prewarm();

}  // namespace machine_info
