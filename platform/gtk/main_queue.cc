#include "platform/gtk/main_queue.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace morvel::platform::gtk {
namespace {

// Below GTK's resizing and redrawing (and input, at the default priority):
// whatever the queue holds, a frame that is due is laid out and painted
// first.
constexpr int kQueuePriority = GDK_PRIORITY_REDRAW + 10;

}  // namespace

GlibMainQueue& GlibMainQueue::instance() {
  static GlibMainQueue* queue = new GlibMainQueue();  // lives until the process ends
  return *queue;
}

void GlibMainQueue::post(shell::MainTask task) {
  std::lock_guard lock(lock_);
  tasks_.push_back(std::move(task));
  if (scheduled_) return;
  scheduled_ = true;
  // Thread-safe: attaches to the default context and wakes it.
  g_idle_add_full(kQueuePriority, reinterpret_cast<GSourceFunc>(&GlibMainQueue::drain), this, nullptr);
}

std::optional<shell::MainTask> GlibMainQueue::take() {
  std::lock_guard lock(lock_);
  if (tasks_.empty()) {
    scheduled_ = false;
    return std::nullopt;
  }
  shell::MainTask task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

int GlibMainQueue::drain(void* self) {
  auto* q = static_cast<GlibMainQueue*>(self);
  // Tasks in order until the slice is spent; the rest wait for the next turn
  // of the loop, after whatever input and drawing came due meanwhile.
  const auto until = std::chrono::steady_clock::now() + kSlice;
  do {
    std::optional<shell::MainTask> task = q->take();
    if (!task) return G_SOURCE_REMOVE;
    (*task)();
  } while (std::chrono::steady_clock::now() < until);
  return G_SOURCE_CONTINUE;
}

void GlibTimers::after(std::chrono::milliseconds delay, shell::MainTask task) {
  auto* held = new shell::MainTask(std::move(task));
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<shell::MainTask*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<shell::MainTask*>(data); });
}

}  // namespace morvel::platform::gtk
