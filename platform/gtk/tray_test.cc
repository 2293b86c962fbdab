// The tray in this process, on a display and session bus of the test's own
// with a fake StatusNotifierWatcher, read and clicked over D-Bus as a
// desktop's panel would: menus replaced again and again while the panel
// reads them are each released once. The toolkit's warnings fail the test
// (fail_on_toolkit_log.cc), and a memory checker runs it too (CMakeLists).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/tray.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/status_notifier.h"

namespace morvel::platform::gtk {
namespace {

using namespace std::chrono_literals;
using shell::MenuRow;
using shell::testing::FakeStatusNotifierWatcher;
using shell::testing::MenuEntry;
using shell::testing::SessionBus;
using shell::testing::TrayItemClient;
using shell::testing::XServer;

// Turns this thread's main loop until `done` holds, or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `f` on another thread while this one serves the tray's D-Bus calls,
// which only its main loop answers.
template <typename F>
auto beside_the_loop(F f) {
  auto result = std::async(std::launch::async, std::move(f));
  EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
  return result.get();
}

std::vector<MenuRow> rows(int indexed) {
  return {{"Open Morvel", "open", true, false},
          {"", "", false, true},
          {"Indexing " + std::to_string(indexed) + " of 25", "", false, false},
          {"Pause indexing", "pause", true, false},
          {"", "", false, true},
          {"Quit Morvel", "quit", true, false}};
}

std::optional<MenuEntry> row(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& entry : menu)
    if (entry.label == label) return entry;
  return std::nullopt;
}

// GTK takes its display and the bus its address from the environment once
// per process: one private desktop serves every test here. It goes when the
// process ends, not before: GDK ends a process whose display goes while the
// main loop still turns.
class GtkTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop;
    std::atexit([] { delete desktop_; });
    ::setenv("DISPLAY", desktop_->x.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->bus.address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", desktop_->runtime.path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto opened = GtkDesktop().open_display();
    ASSERT_TRUE(opened) << opened.error().text();
  }
  struct Desktop {
    XServer x;
    SessionBus bus;
    morvel::testing::TempDir runtime;
  };
  static inline Desktop* desktop_ = nullptr;
};

TEST_F(GtkTray, MenusReplacedWhileThePanelReadsThemAreEachLetGoOnce) {
  FakeStatusNotifierWatcher watcher(desktop_->bus.address());
  ASSERT_TRUE(watcher.ready());
  std::vector<std::string> commands;
  auto tray = make_gtk_tray(rows(0), [&](std::string command) { commands.push_back(std::move(command)); });
  ASSERT_TRUE(tray) << tray.error().text();
  auto item = beside_the_loop([&] { return watcher.wait_item(); });
  ASSERT_TRUE(item) << "the tray never registered";
  TrayItemClient panel(desktop_->bus.address(), *item);

  // As while indexing: a new menu on every event, the panel reading some.
  for (int indexed = 1; indexed <= 25; ++indexed) {
    ASSERT_TRUE((*tray)->set_menu(rows(indexed)));
    if (indexed % 5 != 0) continue;
    auto menu = beside_the_loop([&] { return panel.menu(); });
    EXPECT_TRUE(row(menu, "Indexing " + std::to_string(indexed) + " of 25")) << indexed;
  }

  // The menu shown is the last one, and its rows still answer.
  auto menu = beside_the_loop([&] { return panel.menu(); });
  auto pause = row(menu, "Pause indexing");
  ASSERT_TRUE(pause && row(menu, "Indexing 25 of 25"));
  EXPECT_TRUE(beside_the_loop([&] { return panel.click(pause->id); }));
  EXPECT_TRUE(pump_until([&] { return !commands.empty(); }));
  EXPECT_EQ(commands, std::vector<std::string>{"pause"});

  // The tray goes with its last menu; what the indicator still had queued
  // runs after it.
  tray->reset();
  pump_until([] { return false; }, 300ms);
}

}  // namespace
}  // namespace morvel::platform::gtk
