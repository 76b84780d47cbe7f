#pragma once
// The two thread pools behind the commands: the worker pool runs the pool commands, the
// blocking pool takes their file, tag, network, mail and device work so that a slow disk or
// server never starves the workers.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace runtime {

class Pool {
 public:
  // Starts `threads` threads named "<role>:<n>".
  Pool(std::string role, std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Any thread, never blocks: queues the job. Jobs may run in parallel and in any order.
  void post(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pools, created on first use and never destroyed.
Pool& worker_pool();
Pool& blocking_pool();

// Runs `job` on the blocking pool and waits for it (for code on the worker pool).
template <class F>
auto run_blocking(F&& job) -> decltype(job());

}  // namespace runtime

#include <future>

template <class F>
auto runtime::run_blocking(F&& job) -> decltype(job()) {
  using T = decltype(job());
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(job));
  auto future = task->get_future();
  blocking_pool().post([task] { (*task)(); });
  return future.get();
}
