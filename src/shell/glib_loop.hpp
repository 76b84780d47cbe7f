#pragma once
// The main loop on GLib's default context: jobs posted from any thread run on the main
// thread in posting order, through one idle source at a time.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "commands/main_loop.hpp"

namespace shell {

class GlibLoop : public app::MainLoop {
 public:
  // The calling thread becomes the main thread.
  GlibLoop();
  bool post(std::function<void()> job) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // After the event loop ended: later posts answer false, queued jobs are dropped unrun.
  void close();

 private:
  static int dispatch(void* self);
  std::thread::id main_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace shell
