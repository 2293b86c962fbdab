// The shell's main queue on the GLib main loop: one FIFO of tasks, drained
// on the main thread, so tasks run in the order they were posted from any
// thread. Delayed tasks run on GLib timeouts.
//
//   GlibMainQueue& q = GlibMainQueue::instance();
//   q.post([] { ... });                       // from any thread
//   GlibTimers().after(4000ms, [] { ... });   // main thread
//
// The queue yields to input, layout and drawing: it runs below GTK's redraw
// priority, a slice of tasks at a time, so a burst of agent events cannot
// keep the window from being painted.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "shell/link.h"
#include "shell/ports.h"

namespace morvel::platform::gtk {

class GlibMainQueue {
 public:
  // The one queue of the process, drained by the default main context.
  static GlibMainQueue& instance();

  void post(shell::MainTask task);

  // How long one turn of the loop may spend on tasks before it lets the
  // rest wait for the next turn: well inside a frame.
  static constexpr std::chrono::milliseconds kSlice{8};

 private:
  GlibMainQueue() = default;
  static int drain(void* self);
  // The oldest task, or nothing when the queue is empty (which unschedules
  // the drain, so that the next post schedules it again).
  std::optional<shell::MainTask> take();

  std::mutex lock_;
  std::deque<shell::MainTask> tasks_;
  bool scheduled_ = false;  // a drain is queued on the main loop
};

class GlibTimers : public shell::TimerPort {
 public:
  void after(std::chrono::milliseconds delay, shell::MainTask task) override;
};

}  // namespace morvel::platform::gtk
