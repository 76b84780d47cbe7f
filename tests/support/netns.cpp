/*
 * Builds isolated networks for tests by running the ip tool and by moving threads between network
 * namespaces. run_program and spawn_program share start(), which forks and execs; the first waits
 * for the result, while the second hands out a pid that end_program later reaps. NetNamespace and
 * VethLink sit on run_program and draw distinct names from the process id and one shared counter.
 * Both namespaces must exist before a VethLink joins them, and EnterNamespace finds its target by
 * name under /run/netns. run_in_netns stands apart: its worker thread unshares an unnamed
 * namespace and configures it through a shell.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back. The socket
// is closed again, so nothing reserves the port until the caller binds it.
std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }
std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

namespace {

// Only the parent returns from here, with the child's pid or -1 when the fork failed. A failed
// exec ends the child with status 127, which the parent sees as an ordinary exit status.
pid_t start(const std::vector<std::string>& argv, const std::string& log_path) {
  // The pointer array is filled before the fork, so the child allocates nothing for it between
  // fork and exec. It borrows the strings of argv and ends in the null pointer that execvp
  // requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // O_APPEND lets several programs share one log without overwriting each other's output.
  const int out = log_path.empty() ? ::open("/dev/null", O_WRONLY)
                                   : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // With stdin on /dev/null, a program that reads input gets end of file instead of waiting on the
  // test's terminal.
  const int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

std::atomic<int> counter{0};

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = start(argv, log_path);
  if (pid < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again; other
  // errors give up.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn_program(const std::vector<std::string>& argv, const std::string& log_path) {
  return start(argv, log_path);
}

// Polls up to 100 times, 20 ms apart, so a program has about 2 seconds to react to SIGTERM before
// SIGKILL. Pids of 0 and below are refused because kill() would take them as a process group or as
// every reachable process.
void end_program(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string network_namespaces_refused() {
  // Tried in a child, so this process keeps its namespace whatever happens.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  // The child reports through its exit status: 0 for success, otherwise errno, masked to 7 bits to
  // fit. EPERM, for instance, arrives as 1 and becomes text again in the parent. _exit skips the
  // exit handlers and stdio buffers copied from the parent.
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : (errno & 0x7F));
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return "the probe did not finish";
  const int err = WEXITSTATUS(status);
  return err == 0 ? std::string{} : std::string("unshare(CLONE_NEWNET): ") + std::strerror(err);
}

// Process 4242 making its first namespace with role "dev" gets "ruvo-4242-0-dev".
NetNamespace::NetNamespace(const std::string& role) {
  name_ = "ruvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + role;
  if (run_program({"ip", "netns", "add", name_}) != 0)
    throw std::runtime_error("ip netns add " + name_ + " failed");
  ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() { run_program({"ip", "netns", "del", name_}); }

bool NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv) == 0;
}

std::vector<std::string> NetNamespace::exec_prefix() const { return {"ip", "netns", "exec", name_}; }

VethLink::VethLink(const NetNamespace& left, const std::string& left_addr, const NetNamespace& right,
                   const std::string& right_addr) {
  // Linux limits interface names to 15 characters, so the tag keeps at most five digits of the pid
  // and one of the counter: pid 1234567 with counter 12 gives "345672" and the name "rvl345672".
  const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(counter++ % 10);
  left_if = "rvl" + tag;
  right_if = "rvr" + tag;
  // Each end is created directly inside its namespace, so neither appears among the caller's
  // interfaces. There is no destructor: the pair disappears with the namespaces.
  if (run_program({"ip", "link", "add", left_if, "netns", left.name(), "type", "veth", "peer", "name", right_if,
                   "netns", right.name()}) != 0)
    throw std::runtime_error("ip link add veth failed");
  // The routes come last because the kernel refuses a route through an interface that is still
  // down. The chain stops at the first command that fails.
  const bool ok = left.ip({"addr", "add", left_addr + "/24", "dev", left_if}) &&
                  right.ip({"addr", "add", right_addr + "/24", "dev", right_if}) &&
                  left.ip({"link", "set", left_if, "up"}) && right.ip({"link", "set", right_if, "up"}) &&
                  left.ip({"route", "add", "224.0.0.0/4", "dev", left_if}) &&
                  right.ip({"route", "add", "224.0.0.0/4", "dev", right_if});
  if (!ok) throw std::runtime_error("setting up the veth pair failed");
}

EnterNamespace::EnterNamespace(const NetNamespace& ns) {
  // Namespaces belong to threads, so the path goes through thread-self; /proc/self would name the
  // main thread's. The open descriptor is the way back for the destructor.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!ok) {
    // A throwing constructor gets no destructor call, so the descriptor is closed here.
    if (original_ >= 0) ::close(original_);
    throw std::runtime_error("cannot enter namespace " + ns.name());
  }
}

// Must run on the thread that ran the constructor, since setns moves only the calling thread.
EnterNamespace::~EnterNamespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

// unshare affects only the thread that calls it, so using a worker leaves the caller's namespace
// untouched. The join makes it safe to read failure afterwards. body must not throw: an exception
// leaving a std::thread ends the process.
std::optional<std::string> run_in_netns(const std::function<void()>& body) {
  std::optional<std::string> failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    // The shell is a child of this thread and so inherits the new namespace. Joining with && turns
    // the first failure into a nonzero result.
    const std::string setup = std::string("ip link set lo up && ip link add v0 type veth peer name v1 && ") +
                              "ip addr add " + kNetnsAddressA + "/24 dev v0 && ip addr add " + kNetnsAddressB +
                              "/24 dev v1 && ip link set v0 up && ip link set v1 up && " +
                              "ip route add 224.0.0.0/4 dev v0";
    if (std::system(setup.c_str()) != 0) {
      failure = "setting up the namespace's interfaces failed";
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

}  // namespace test_support
