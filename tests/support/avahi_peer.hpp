#pragma once
// An avahi-daemon without D-Bus inside a network namespace the test made, publishing static
// service files: a real mDNS responder for the device library and the discovery tests. Its
// configuration, service folder, hosts file and run folder live in a temporary folder that a
// mount namespace of its own binds over the system's paths, so the machine's avahi is never
// touched. Ended on destruction.

#include <sys/types.h>

#include <string>

#include "support/netns.hpp"
#include "support/support.hpp"

namespace test_support {

class AvahiPeer {
 public:
  // Answers on `ifname` of `ns` as host `host_name`; `hosts` holds lines "address name.local"
  // that it publishes as address records.
  AvahiPeer(const NetNamespace& ns, const std::string& ifname, const std::string& hosts,
            const std::string& host_name = "ruvopeer");
  ~AvahiPeer();
  AvahiPeer(const AvahiPeer&) = delete;
  AvahiPeer& operator=(const AvahiPeer&) = delete;

  // Writes (or replaces) one service file; `xml` is its <service-group> element.
  void service(const std::string& file, const std::string& xml);
  // Removes one service file (avahi withdraws it at the next reload).
  void remove_service(const std::string& file);
  void start();
  // Makes avahi read its service files again.
  void reload();
  bool alive() const;
  std::string log() const;

 private:
  const NetNamespace& ns_;
  TempDir dir_;
  pid_t pid_ = -1;
};

// Whether avahi-daemon is installed.
bool have_avahi();

}  // namespace test_support
