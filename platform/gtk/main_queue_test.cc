// The shell's main queue on the GLib loop: tasks in the order they were
// posted, and drawing never starved however many tasks keep coming.
#include "platform/gtk/main_queue.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morvel::platform::gtk {
namespace {

// Turns the default context until `done` holds or `turns` ran out.
void turn_until(const std::function<bool()>& done, int turns = 1'000'000) {
  while (!done() && turns-- > 0) g_main_context_iteration(nullptr, FALSE);
}

TEST(GlibMainQueue, RunsTasksInTheOrderTheyWerePosted) {
  std::vector<int> ran;
  for (int i = 0; i < 1000; ++i) GlibMainQueue::instance().post([&ran, i] { ran.push_back(i); });
  turn_until([&] { return ran.size() == 1000; });
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
}

// A stream of tasks that never lets the queue empty (events arriving as
// fast as they are taken) still leaves turns for a frame that is due, which
// GTK paints at its redraw priority.
TEST(GlibMainQueue, AQueueThatNeverEmptiesLeavesDrawingItsTurn) {
  bool painted = false;
  g_idle_add_full(
      GDK_PRIORITY_REDRAW,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &painted, nullptr);
  int tasks = 0;
  std::function<void()> next = [&] {
    if (painted || ++tasks == 200'000) return;
    GlibMainQueue::instance().post([&] { next(); });
    GlibMainQueue::instance().post([] {});
  };
  next();
  turn_until([&] { return painted || tasks == 200'000; });
  EXPECT_TRUE(painted) << "no frame while " << tasks << " tasks ran";
  turn_until([] { return false; }, 1000);  // what is left
}

}  // namespace
}  // namespace morvel::platform::gtk
