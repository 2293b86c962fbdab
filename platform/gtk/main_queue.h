// The shell's main queue on the GLib main loop: one FIFO of tasks, drained
// on the main thread, so tasks run in the order they were posted from any
// thread. Delayed tasks run on GLib timeouts.
//
//   GlibMainQueue& q = GlibMainQueue::instance();
//   q.post([] { ... });                       // from any thread
//   GlibTimers().after(4000ms, [] { ... });   // main thread
#pragma once

#include <deque>
#include <mutex>

#include "shell/link.h"
#include "shell/ports.h"

namespace morvel::platform::gtk {

class GlibMainQueue {
 public:
  // The one queue of the process, drained by the default main context.
  static GlibMainQueue& instance();

  void post(shell::MainTask task);

 private:
  GlibMainQueue() = default;
  static int drain(void* self);

  std::mutex lock_;
  std::deque<shell::MainTask> tasks_;
  bool scheduled_ = false;  // a drain is queued on the main loop
};

class GlibTimers : public shell::TimerPort {
 public:
  void after(std::chrono::milliseconds delay, shell::MainTask task) override;
};

}  // namespace morvel::platform::gtk
