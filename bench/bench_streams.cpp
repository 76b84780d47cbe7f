// SAP discovery under load: 2 000 distinct streams announced at 500 datagrams a second.
//   BM_DatagramToStore   one datagram read and written into the store (the SAP thread's work)
//   BM_PushAtCap         the sender's side of one "ip:streams" + "ip:duplicates" with 2 000 and
//                        4 000 (the cap) streams; counters give the payload and script sizes
//   BM_DeliverAtCap      the event's text made from the payload (on the sender's side; the
//                        main thread only hands it to the web view)
//   BM_Arrival500PerSec  the whole path paced at 500 datagrams/s for 8 s (2 000 new streams,
//                        then refreshes) into a coalescing sink whose main loop is a thread
//                        that builds the page script; reports the lists delivered and peak RSS
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/event_names.hpp"
#include "shell/bridge.hpp"
#include "streams/ip/events.hpp"
#include "streams/ip/sap.hpp"
#include "streams/ip/store.hpp"

namespace {

using aoip::ip::discovery::Store;

std::vector<std::vector<std::uint8_t>> datagrams(std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto hash = static_cast<std::uint16_t>(i + 1);
    std::vector<std::uint8_t> d = {0x20, 0, static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash),
                                   10, 0, 0, 1};
    std::string sdp = std::string("application/sdp") + '\0';
    sdp += fmt::format(
        "v=0\r\no=- {0} 0 IN IP4 10.0.{1}.{2}\r\ns=Studio {0} Programme\r\n"
        "c=IN IP4 239.69.{1}.{2}/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
        "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
        "a=mediaclk:direct=0\r\n",
        i, i / 250, i % 250);
    d.insert(d.end(), sdp.begin(), sdp.end());
    out.push_back(std::move(d));
  }
  return out;
}

net::Ipv4 sender(std::size_t i) { return net::Ipv4{0x0A000000u + static_cast<std::uint32_t>(i % 200 + 1)}; }

void BM_DatagramToStore(benchmark::State& state) {
  const auto ds = datagrams(2000);
  Store store;
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = aoip::ip::discovery::read_sap(ds[i % ds.size()], sender(i), "eth0", 1);
    benchmark::DoNotOptimize(store.upsert(std::move(m->info)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramToStore);

struct CountingSink : app::EventSink {
  std::size_t bytes = 0, script = 0;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    bytes = payload.dump().size();
    script = shell::bridge::event_detail_text(name, payload).size();
  }
};

std::vector<aoip::model::StreamInfo> filled(std::size_t n) {
  Store store;
  const auto ds = datagrams(n);
  for (std::size_t i = 0; i < n; ++i) store.upsert(aoip::ip::discovery::read_sap(ds[i], sender(i), "eth0", 1)->info);
  return store.all();
}

void BM_PushAtCap(benchmark::State& state) {
  const auto list = filled(static_cast<std::size_t>(state.range(0)));
  struct Drop : app::EventSink {
    void emit(std::string_view, const nlohmann::ordered_json& p) override { benchmark::DoNotOptimize(p); }
  } drop;
  for (auto _ : state) aoip::ip::discovery::push_streams(&drop, list);
  CountingSink count;
  count.emit(events::kStreams, aoip::model::to_json(list));
  state.counters["payload_bytes"] = static_cast<double>(count.bytes);
  state.counters["script_bytes"] = static_cast<double>(count.script);
}
BENCHMARK(BM_PushAtCap)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_DeliverAtCap(benchmark::State& state) {
  const auto payload = aoip::model::to_json(filled(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(shell::bridge::event_detail_text(events::kStreams, payload));
}
BENCHMARK(BM_DeliverAtCap)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// A main loop on a thread of its own, as the window's: runs posted jobs in order.
class ThreadLoop : public app::MainLoop {
 public:
  ThreadLoop() : thread_([this] { run(); }) {}
  ~ThreadLoop() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    peak_ = std::max(peak_, jobs_.size());
    cv_.notify_all();
    return true;
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  std::size_t peak_queue() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t peak_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// The page's side as the window builds it: the event's text made on the sender's thread, the
// loop's thread handing it on.
struct ScriptSink : app::EventSink {
  ThreadLoop* loop;
  std::atomic<std::size_t> lists{0};
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const bool list = name == events::kStreams;
    loop->post([this, list, text = shell::bridge::event_detail_text(name, payload)] {
      benchmark::DoNotOptimize(text.data());
      if (list) ++lists;
    });
  }
};

void BM_Arrival500PerSec(benchmark::State& state) {
  const auto ds = datagrams(2000);
  for (auto _ : state) {
    Store store;
    ThreadLoop loop;
    ScriptSink page;
    page.loop = &loop;
    aoip::ip::discovery::LatestStreamEvents sink(page, loop);
    double worst_us = 0, total_us = 0;
    const auto period = std::chrono::microseconds(2000);
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t count = 4000;
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(begin + period * static_cast<long>(i));
      const auto t0 = std::chrono::steady_clock::now();
      auto m = aoip::ip::discovery::read_sap(ds[i % ds.size()], sender(i % ds.size()), "eth0", 1);
      const bool changed = store.upsert(std::move(m->info));
      const auto t1 = std::chrono::steady_clock::now();
      if (changed) aoip::ip::discovery::push_streams(&sink, store.all());
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
      total_us += us;
      worst_us = std::max(worst_us, us);
    }
    while (loop.peak_queue() > 0 && page.lists == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.counters["to_store_mean_us"] = total_us / static_cast<double>(count);
    state.counters["to_store_worst_us"] = worst_us;
    state.counters["lists_delivered"] = static_cast<double>(page.lists.load());
    state.counters["peak_main_queue"] = static_cast<double>(loop.peak_queue());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Arrival500PerSec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
