// The Control API under load: ten clients subscribed to every leaf of the tree receive each
// update of a playing file for a minute, while beside it, in the same run, a minimal Beast
// server on the same version pushes the very same texts to ten clients of its own. Reports
// whether every update arrived and the CPU time per pushed update of both servers (their
// listener threads and the thread that pushes), and the ratio.
//
//   bench_ws_api [SECONDS]     default 60
#include <pthread.h>
#include <time.h>

#include <utility>
#include <atomic>
#include <deque>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "remote/fake_control.hpp"
#include "remote/ws_api/tree.hpp"
#include "remote/ws_api/updates.hpp"
#include "remote/ws_api/ws_api.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 10;
// The clock in playing() repeats this length as a bare 99, so the two must change together or the
// reported position stops matching the real pace of the pushes.
constexpr auto kPeriod = 99ms;  // the status publisher's push

// The snapshot of a file playing for `tick` pushes: the clock runs, the meters move.
ws_api::Snapshot playing(int tick) {
  ws_api::Snapshot s;
  s.file = "/media/programme/evening-news.wav";
  s.playing = true;
  s.volume = 80;
  s.duration_ms = 3'600'000;
  s.position_ms = tick * 99;
  s.peak_l_db = -18.0 + 6.0 * std::sin(tick * 0.37);
  s.peak_r_db = -19.0 + 6.0 * std::cos(tick * 0.41);
  s.lufs = -23.0 + 3.0 * std::sin(tick * 0.11);
  // A sawtooth: it climbs from -23.00 to -22.51 over fifty ticks, then drops back to -23.00.
  s.lufs_integrated = -23.0 + 0.01 * (tick % 50);
  return s;
}

// The clock belongs to the calling thread, so both readings of a difference must be taken on the
// thread being measured. Time spent asleep between pushes does not count.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// CPU time of this process's threads whose name begins with `prefix`, from schedstat.
std::uint64_t named_threads_cpu_ns(const std::string& prefix) {
  std::uint64_t total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (auto* e = readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
    std::uint64_t ns = 0;
    // The first field of schedstat is the time spent on a CPU in nanoseconds. A thread that ended
    // since the directory was listed leaves ns at 0.
    stat >> ns;
    total += ns;
  }
  closedir(dir);
  return total;
}

// A client that counts the texts it receives (after its first `skip` replies).
struct Counter {
  // Atomic because main adds the counters up while the client threads are still running.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Blocking client: it sends its requests, throws away the given number of replies, reports ready
// and then counts messages until a read fails or stop is seen.
void run_client(std::uint16_t port, const std::vector<std::string>& requests, int replies, Counter& counter,
                std::atomic<bool>& ready, std::atomic<bool>& stop) {
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/");
    for (const auto& r : requests) ws.write(asio::buffer(r));
    beast::flat_buffer buffer;
    for (int i = 0; i < replies; ++i) {
      ws.read(buffer);
      // Beast appends each message to the buffer, so without this the sizes counted below would
      // include earlier messages.
      buffer.consume(buffer.size());
    }
    ready = true;
    // The flag is looked at only between messages; a client blocked in read notices nothing until
    // another message comes or the connection closes.
    while (!stop) {
      ws.read(buffer);
      counter.bytes += buffer.size();
      buffer.consume(buffer.size());
      ++counter.received;
    }
  } catch (const std::exception&) {
    // Also set on failure, or main would wait for this client for ever. Its absence then shows up
    // as missing updates.
    ready = true;
  }
}

// The minimal comparison: Beast's async server pattern, one session per client with a queue,
// pushing whatever it is handed.
class EchoServer {
 public:
  // Port 0 lets the kernel choose, and the number chosen is handed back through the reference.
  explicit EchoServer(std::uint16_t& port) : acceptor_(io_, {tcp::v4(), 0}) {
    port = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] {
      // main finds this thread's CPU time by this name, so both texts must agree.
      pthread_setname_np(pthread_self(), "echo-accept");
      io_.run();
    });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  // May be called from another thread: the work is posted to the io thread, the only one that
  // touches sessions_ and the queues once it runs, so they need no lock. All sessions share one
  // string.
  void push(std::shared_ptr<const std::string> text) {
    asio::post(io_, [this, text] {
      for (auto& s : sessions_) s->send(text);
    });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    beast::flat_buffer buffer;
    void start() {
      ws.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      // A read is kept pending although its data is dropped, since Beast answers pings and close
      // frames only while reading.
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    }
    void send(std::shared_ptr<const std::string> text) {
      queue.push_back(std::move(text));
      // A stream allows one async_write at a time, and the text being written stays at the front.
      // With A in flight, B makes the size 2 and just waits; when A completes it is popped and B
      // is written.
      if (queue.size() == 1) write();
    }
    void write() {
      ws.text(true);
      ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        // Popped only now, because the asio buffer merely points into the string and needs it
        // alive until the write ends.
        self->queue.pop_front();
        if (!self->queue.empty()) self->write();
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        // The session must be owned by a shared_ptr before start(), which calls
        // shared_from_this().
        auto session = std::make_shared<Session>(std::move(s));
        sessions_.push_back(session);
        session->start();
      }
      accept();
    });
  }
  // Declared first so that it outlives the acceptor and the sessions, whose sockets refer to it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::thread thread_;
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {tcp::v4(), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  // Rounded down: 60 s gives 60000 / 99 = 606 pushes.
  int ticks = static_cast<int>(seconds * 1000.0 / kPeriod.count());

  // The texts our server will send for each tick, precomputed for the echo server.
  const std::vector<std::string> subscriptions{"/audio/mixers/0/faders/1", "/player"};
  std::vector<std::shared_ptr<const std::string>> texts;
  // Tick 0 is the starting state on both sides: it is also pushed to the API before any client
  // connects, so the first text holds the changes from tick 0 to tick 1.
  auto base = ws_api::leaf_map(ws_api::flatten(ws_api::snapshot_to_wire(playing(0))));
  for (int t = 1; t <= ticks; ++t) {
    auto leaves = ws_api::flatten(ws_api::snapshot_to_wire(playing(t)));
    auto changed = ws_api::changed_leaves(leaves, base);
    texts.push_back(std::make_shared<const std::string>(ws_api::update_message(ws_api::covered(changed, subscriptions))));
    base = ws_api::leaf_map(std::move(leaves));
  }

  test_support::FakeControl control;  // nothing in this run writes
  ws_api::Senders senders;
  senders.permits = senders.admit = [](const asio::ip::address&) { return true; };
  ws_api::WsApi api(control, senders);
  api.push(playing(0));
  std::uint16_t ours_port = free_port();
  if (!api.apply({true, ours_port, "bench"}).running) {
    std::fprintf(stderr, "bench_ws_api: the Control API did not start\n");
    return 1;
  }
  std::uint16_t echo_port = 0;
  EchoServer echo(echo_port);

  std::atomic<bool> stop{false};
  std::vector<Counter> ours(kClients), theirs(kClients);
  // The first ten flags belong to the API's clients, the rest to the echo server's: echo client 3
  // uses flag 13.
  std::vector<std::atomic<bool>> ready(2 * kClients);
  std::vector<std::thread> clients;
  std::vector<std::string> subscribe;
  for (const auto& s : subscriptions) subscribe.push_back(R"({"method":"subscribe","path":")" + s + R"("})");
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(run_client, ours_port, subscribe, 2, std::ref(ours[i]), std::ref(ready[i]), std::ref(stop));
    clients.emplace_back(run_client, echo_port, std::vector<std::string>{}, 0, std::ref(theirs[i]),
                         std::ref(ready[kClients + i]), std::ref(stop));
  }
  for (auto& r : ready)
    while (!r) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);

  std::uint64_t ours_push_ns = 0, echo_push_ns = 0;
  // Read after all clients have connected, so that handshakes and subscriptions stay out of the
  // difference.
  auto ours_listen_start = named_threads_cpu_ns("ws-api-accept");
  auto echo_listen_start = named_threads_cpu_ns("echo-accept");
  std::thread ours_pusher([&] {
    auto next = std::chrono::steady_clock::now();
    auto cpu = thread_cpu_ns();
    for (int t = 1; t <= ticks; ++t) {
      next += kPeriod;
      // Sleeping until an absolute time keeps the work of one push from delaying all later ones.
      std::this_thread::sleep_until(next);
      api.push(playing(t));
    }
    ours_push_ns = thread_cpu_ns() - cpu;
  });
  std::thread echo_pusher([&] {
    auto next = std::chrono::steady_clock::now();
    auto cpu = thread_cpu_ns();
    for (int t = 1; t <= ticks; ++t) {
      next += kPeriod;
      std::this_thread::sleep_until(next);
      // Only the hand-over is timed here, as the texts were built beforehand; the other pusher's
      // time includes making the snapshot.
      echo.push(texts[static_cast<std::size_t>(t - 1)]);
    }
    echo_push_ns = thread_cpu_ns() - cpu;
  });
  ours_pusher.join();
  echo_pusher.join();
  // Gives the last messages time to be delivered and counted before the totals are read.
  std::this_thread::sleep_for(500ms);
  auto ours_listen = named_threads_cpu_ns("ws-api-accept") - ours_listen_start;
  auto echo_listen = named_threads_cpu_ns("echo-accept") - echo_listen_start;

  // One message per client and tick, although each client holds two subscriptions: 606 x 10 =
  // 6060.
  std::uint64_t expected = static_cast<std::uint64_t>(ticks) * kClients;
  std::uint64_t ours_got = 0, echo_got = 0, ours_bytes = 0, echo_bytes = 0;
  for (int i = 0; i < kClients; ++i) {
    ours_got += ours[i].received;
    echo_got += theirs[i].received;
    ours_bytes += ours[i].bytes;
    echo_bytes += theirs[i].bytes;
  }
  double ours_per = static_cast<double>(ours_listen + ours_push_ns) / static_cast<double>(expected);
  double echo_per = static_cast<double>(echo_listen + echo_push_ns) / static_cast<double>(expected);
  std::printf("pushes %d x %d clients = %llu updates expected\n", ticks, kClients, static_cast<unsigned long long>(expected));
  std::printf("ours: %llu received (%llu bytes), listener %.1f ms + push %.1f ms CPU, %.2f us per update\n",
              static_cast<unsigned long long>(ours_got), static_cast<unsigned long long>(ours_bytes), ours_listen / 1e6,
              ours_push_ns / 1e6, ours_per / 1e3);
  std::printf("echo: %llu received (%llu bytes), listener %.1f ms + push %.1f ms CPU, %.2f us per update\n",
              static_cast<unsigned long long>(echo_got), static_cast<unsigned long long>(echo_bytes), echo_listen / 1e6,
              echo_push_ns / 1e6, echo_per / 1e3);
  std::printf("ratio ours/echo: %.2f\n", ours_per / echo_per);
  std::printf("%s\n", ours_got == expected ? "no update lost" : "UPDATES LOST");

  stop = true;
  api.apply({});  // closes our clients
  // The echo clients may still be blocked in read, so joining could hang.
  for (auto& c : clients) c.detach();
  std::fflush(stdout);
  // Leaves without running destructors, since detached threads may still use main's locals. It
  // need not flush stdio, hence the fflush above. The exit code depends on the API's count alone.
  std::_Exit(ours_got == expected ? 0 : 1);
}
