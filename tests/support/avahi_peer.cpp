/*
 * Runs an avahi-daemon as a child process whose configuration all comes from one temporary folder.
 * The constructor only fills that folder; start() binds parts of it over the system paths and
 * launches the daemon. service() and remove_service() change files there without signalling
 * anyone, so telling a running daemon is left to reload().
 */
#include "support/avahi_peer.hpp"

#include <signal.h>

#include <filesystem>

namespace test_support {

AvahiPeer::AvahiPeer(const NetNamespace& ns, const std::string& ifname, const std::string& hosts,
                     const std::string& host_name)
    : ns_(ns) {
  std::filesystem::create_directories(dir_.path() / "run");
  std::filesystem::create_directories(dir_.path() / "services");
  write_file(dir_.path() / "hosts", hosts);
  write_file(dir_.path() / "avahi-daemon.conf",
             "[server]\nhost-name=" + host_name +
                 "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                 "allow-interfaces=" + ifname + "\nenable-dbus=no\nratelimit-interval-usec=0\n"
                 "[wide-area]\nenable-wide-area=no\n"
                 "[publish]\npublish-addresses=no\npublish-hinfo=no\npublish-workstation=no\n"
                 "publish-domain=no\npublish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n"
                 "[reflector]\nenable-reflector=no\n[rlimits]\n");
}

AvahiPeer::~AvahiPeer() { end_program(pid_); }

void AvahiPeer::service(const std::string& file, const std::string& xml) {
  write_file(dir_.path() / "services" / file,
             "<?xml version=\"1.0\" standalone='no'?>\n"
             "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n" + xml);
}

void AvahiPeer::remove_service(const std::string& file) { std::filesystem::remove(dir_.path() / "services" / file); }

void AvahiPeer::start() {
  // The && chain stops before the daemon if a bind fails, so it can't come up on the machine's own
  // folders. With exec the daemon takes over the shell's process, so signals sent there reach
  // avahi itself.
  const std::string script =
      "mount --bind \"$1/run\" /run && mount --bind \"$1/services\" /etc/avahi/services && "
      "mount --bind \"$1/hosts\" /etc/avahi/hosts && "
      "exec avahi-daemon --no-drop-root --no-chroot --no-proc-title --no-rlimits -f \"$1/avahi-daemon.conf\"";
  auto argv = ns_.exec_prefix();
  // The second "sh" becomes $0, which makes the folder $1 in the script.
  argv.insert(argv.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           dir_.path().string()});
  pid_ = spawn_program(argv, (dir_.path() / "avahi.log").string());
}

void AvahiPeer::reload() { ::kill(pid_, SIGHUP); }

// Signal 0 delivers nothing and only asks whether the process exists. The pid_ > 0 test comes
// first because -1 would address every process.
bool AvahiPeer::alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

std::string AvahiPeer::log() const { return read_file(dir_.path() / "avahi.log"); }

bool have_avahi() { return run_program({"avahi-daemon", "--version"}) == 0; }

}  // namespace test_support
