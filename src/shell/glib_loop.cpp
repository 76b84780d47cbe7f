/*
 * Jobs wait in a mutex-guarded queue until an idle source on the default context takes the whole
 * queue as one batch.
 */
#include "shell/glib_loop.hpp"

#include <glib.h>

#include "base/log.hpp"

namespace shell {

GlibLoop::GlibLoop() : main_(std::this_thread::get_id()) {}

bool GlibLoop::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    // An idle source, never g_main_context_invoke: a post from the main thread must not run
    // the job inside the caller.
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&GlibLoop::dispatch), this, nullptr);
  }
  return true;
}

int GlibLoop::dispatch(void* p) {
  auto* self = static_cast<GlibLoop*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->jobs_);
    // Cleared before the batch runs, so a job that posts another gets a new idle source for it.
    self->scheduled_ = false;
  }
  for (auto& job : batch) {
    try {
      job();
    } catch (const std::exception& e) {
      logging::get("shell")->error("main-thread job failed: {}", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void GlibLoop::close() {
  // Declared outside the lock's scope, so the dropped jobs and their captures are destroyed with
  // the mutex free.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

}  // namespace shell
