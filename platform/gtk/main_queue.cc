#include "platform/gtk/main_queue.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace morvel::platform::gtk {

GlibMainQueue& GlibMainQueue::instance() {
  static GlibMainQueue* queue = new GlibMainQueue();  // lives until the process ends
  return *queue;
}

void GlibMainQueue::post(shell::MainTask task) {
  std::lock_guard lock(lock_);
  tasks_.push_back(std::move(task));
  if (scheduled_) return;
  scheduled_ = true;
  // Thread-safe: attaches to the default context and wakes it. At the
  // default priority the queue keeps pace with input and drawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&GlibMainQueue::drain), this, nullptr);
}

int GlibMainQueue::drain(void* self) {
  auto* q = static_cast<GlibMainQueue*>(self);
  // Runs what is queued now; tasks posted meanwhile wait for the next turn of
  // the loop, so a busy reader cannot starve input and drawing.
  std::deque<shell::MainTask> batch;
  {
    std::lock_guard lock(q->lock_);
    batch.swap(q->tasks_);
  }
  for (auto& task : batch) task();
  std::lock_guard lock(q->lock_);
  if (!q->tasks_.empty()) return G_SOURCE_CONTINUE;
  q->scheduled_ = false;
  return G_SOURCE_REMOVE;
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
