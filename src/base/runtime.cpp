/*
 * Runs posted jobs on named threads that share one Asio io_context. The work guard keeps run()
 * from returning while the queue is empty, and the destructor ends the threads by stopping the
 * context and joining them.
 */
#include "base/runtime.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace runtime {

struct Pool::Impl {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;
};

Pool::Pool(std::string role, std::size_t threads) : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this, name = role + ":" + std::to_string(i)] {
      thread_name::set(name);
      // An exception leaves run() without stopping the context, so the thread can enter it again;
      // a normal return means the pool is ending.
      for (;;) {
        try {
          impl_->context.run();
          return;
        } catch (const std::exception& e) {
          // A job that throws must not take the pool thread with it.
          logging::get("runtime")->error("{}: job failed: {}", thread_name::current(), e.what());
        } catch (...) {
          logging::get("runtime")->error("{}: job failed", thread_name::current());
        }
      }
    });
  }
}

Pool::~Pool() {
  impl_->guard.reset();
  // Jobs still queued are dropped, while those already running finish before the join.
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
}

void Pool::post(std::function<void()> job) { boost::asio::post(impl_->context, std::move(job)); }

Pool& worker_pool() {
  // hardware_concurrency() may answer 0.
  static auto* pool = new Pool("worker", std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

Pool& blocking_pool() {
  static auto* pool = new Pool("blocking", 16);
  return *pool;
}

}  // namespace runtime
