// The OSC service against liblo's own server (oscdump) on the same machine, over loopback:
//   1. round trip of a query: a datagram sent until its answer is back; for oscdump, until its
//      line for the datagram has been printed to our pipe (its whole receive path);
//   2. sustained intake: 10 000 datagrams/s for 10 s from an allowed sender, every command
//      counted, with the CPU time the receiver spent.
// Prints both figures for both and the ratios (ours / oscdump).
//
//   bench_osc [seconds]   (default 10)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/osc/osc_packet.hpp"
#include "remote/osc/osc_service.hpp"
#include "remote/remote_access.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Counts what the service carries out; answers queries with a fixed state.
struct CountingControl : osc::PlayerControl {
  // Raised from the service's side and read by main, hence atomic. Relaxed order is enough because
  // no other data depends on the count.
  std::atomic<std::uint64_t> frames{0};
  void play() override {}
  void pause() override {}
  void stop() override {}
  void seek_ms(std::int64_t) override {}
  void skip_ms(std::int64_t) override {}
  // The one command that leaves a trace: intake sends /action/frame and compares this count with
  // the number sent.
  void step_frame() override { frames.fetch_add(1, std::memory_order_relaxed); }
  void set_volume(std::uint32_t) override {}
  void set_mute(bool) override {}
  void set_loop(bool) override {}
  void set_fullscreen(bool) override {}
  void reset_meters() override {}
  std::expected<void, std::string> load_file(std::string_view, bool) override { return {}; }
  osc::PlayerView view() override { return {{}, 61999, 120000, 80, true, false, false, false, false, {}}; }
  osc::MeterView take_meters() override { return {}; }
};

// Binds to loopback with port 0, so the kernel picks a free port.
int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 4 MiB of send buffer to absorb bursts; the kernel may grant less.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Learns a port by letting the kernel choose one, then closes the socket so that the receiver
// under test can bind it.
std::uint16_t free_port() {
  int fd = udp_socket();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void send_to(int fd, std::uint16_t port, const std::vector<std::uint8_t>& d) {
  auto to = loopback(port);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Takes a copy because it sorts. An even count gives the upper middle value (index 2 of 4), and no
// values give 0, which the printed ratio checks for.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Sends `rate` datagrams a second for `seconds`, paced in 1 ms slices.
void paced_send(int fd, std::uint16_t port, const std::vector<std::uint8_t>& d, int rate, int seconds) {
  // Whole datagrams per slice: 10000 gives 10. The rate must be a multiple of 1000, since 1500
  // would send only 1000 a second.
  const int per_ms = rate / 1000;
  auto start = Clock::now();
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    for (int i = 0; i < per_ms; ++i) send_to(fd, port, d);
    // Each deadline counts from the start, not from the last wake-up, so a late slice is caught up
    // and the average rate holds.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
  }
}

double cpu_seconds_from(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The thread name stands in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last one.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  // Skipping the parenthesis and the space puts field 3, the state, at index 0.
  for (char c : s.substr(close + 2)) {
    if (c == ' ') f.push_back(std::exchange(cur, {}));
    else cur += c;
  }
  // utime and stime are fields 14 and 15; after the name, index 11 and 12.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This stat file sums all threads of the process, so it covers the whole of oscdump.
double thread_cpu_seconds_of(pid_t pid) { return cpu_seconds_from("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU time of this process's threads named "osc-recv" and "osc-feedback".
double service_cpu_seconds() {
  // Threads that have ended are no longer listed, so both readings of a difference must be taken
  // while the service runs.
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "osc-recv" || name == "osc-feedback") total += cpu_seconds_from((task.path() / "stat").string());
  }
  return total;
}


// Runs oscdump as a child process with its output on a pipe, and counts the lines it prints as
// datagrams received. The destructor ends the child and reaps it.
struct Dump {
  pid_t pid = -1;
  int out = -1;  // its standard output, line-buffered
  std::string pending;
  // Not atomic: main uses it during the round trips, the reader thread alone during intake, and
  // main again after the join.
  std::uint64_t lines = 0;

  explicit Dump(std::uint16_t port) {
    int p[2];
    // Both ends close on exec; the copy that dup2 makes as descriptor 1 does not, so oscdump keeps
    // just its standard output.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    // The child either becomes oscdump or leaves through _exit, so it never runs the rest of main
    // or its destructors.
    if (pid == 0) {
      ::dup2(p[1], 1);
      std::string port_text = std::to_string(port);
      ::execlp("oscdump", "oscdump", "-L", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    out = p[0];
  }
  ~Dump() {
    // The test also matters for a failed pipe or fork: kill with pid -1 would signal every process
    // the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads what is there (waiting at most `ms`); counts whole lines.
  void drain(int ms) {
    pollfd pf{out, POLLIN, 0};
    char buf[65536];
    while (::poll(&pf, 1, ms) > 0) {
      auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return;
      // Counting newlines means a line split over two reads counts once, when its end arrives.
      lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
      // Only the first poll waits; later rounds take what is already there.
      ms = 0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rate = 10000;
  const int trips = 2000;

  // Declared before the service, which is built on both, so they outlive it.
  CountingControl control;
  remote_access::RemoteAccess access{remote_access::AllowList{}};
  osc::OscService service(control, access, {});
  std::uint16_t port = free_port();
  if (!service.apply({true, port, {}}).running) {
    std::fprintf(stderr, "bench_osc: the service did not start\n");
    return 1;
  }
  std::uint16_t dump_port = free_port();
  Dump dump(dump_port);
  // Gives oscdump time to start and bind its port; datagrams sent earlier would be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  int client = udp_socket();
  auto query = osc::encode_message({"/time", {}});
  auto frame = osc::encode_message({"/action/frame", {}});

  // 1. Round trips.
  std::vector<double> ours, theirs;
  std::vector<std::uint8_t> buf(2048);
  // One query is in flight at a time. A trip without an answer within a second adds no sample, so
  // the median covers answered trips only.
  for (int i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    send_to(client, port, query);
    pollfd pf{client, POLLIN, 0};
    if (::poll(&pf, 1, 1000) > 0 && ::recv(client, buf.data(), buf.size(), 0) > 0)
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int i = 0; i < trips; ++i) {
    auto before = dump.lines;
    auto t0 = Clock::now();
    send_to(client, dump_port, query);
    while (dump.lines == before) {
      dump.drain(1000);
      // Ends the wait even if oscdump has exited, when drain returns at once on the closed pipe.
      if (Clock::now() - t0 > std::chrono::seconds(1)) break;
    }
    if (dump.lines > before) theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  // 2. Intake.
  double cpu0 = service_cpu_seconds();
  paced_send(client, port, frame, rate, seconds);
  // Lets the service work off datagrams still queued before the count and CPU time are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double our_receiver_cpu = service_cpu_seconds() - cpu0;
  std::uint64_t our_count = control.frames.load();

  double dump_cpu0 = thread_cpu_seconds_of(dump.pid);
  dump.lines = 0;
  // The pipe must be emptied while main sends: once full, it would block oscdump in its write and
  // stop its intake.
  std::thread reader([&] {
    // Runs half a second past the nominal sending time to collect the last lines; the 50 ms drains
    // let the loop notice the end.
    auto end = Clock::now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
    while (Clock::now() < end) dump.drain(50);
  });
  paced_send(client, dump_port, frame, rate, seconds);
  reader.join();
  double dump_cpu = thread_cpu_seconds_of(dump.pid) - dump_cpu0;

  // With the defaults, 10000 * 10 = 100000 datagrams.
  const std::uint64_t sent = static_cast<std::uint64_t>(rate) * seconds;
  double rt_ours = median(ours), rt_theirs = median(theirs);
  std::printf("query round trip (median of %d): ours %.1f us, oscdump %.1f us, ratio %.2f\n", trips, rt_ours,
              rt_theirs, rt_theirs > 0 ? rt_ours / rt_theirs : 0.0);
  std::printf("intake %d/s for %d s: ours %llu of %llu carried out (%llu lost), oscdump %llu printed\n", rate, seconds,
              static_cast<unsigned long long>(our_count), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sent - std::min(sent, our_count)),
              static_cast<unsigned long long>(dump.lines));
  std::printf("intake CPU: ours %.2f s, oscdump %.2f s, ratio %.2f\n", our_receiver_cpu, dump_cpu,
              dump_cpu > 0 ? our_receiver_cpu / dump_cpu : 0.0);
  ::close(client);
  // The exit status is 0 only if the service carried out exactly as many commands as were sent;
  // oscdump's count and the ratios do not affect it.
  return our_count == sent ? 0 : 1;
}
