// The desktop's side of a tray icon, for tests: a fake StatusNotifierWatcher
// that owns its name on the test's session bus and records the items that
// register, and a client that reads a registered item (title, icon, icon
// folder) and its menu (com.canonical.dbusmenu), and clicks its rows.
//
//   FakeStatusNotifierWatcher watcher(bus.address());
//   auto item = watcher.wait_item();
//   TrayItemClient tray(bus.address(), *item);
//   tray.property("Title");                  // "Morvel\nNo photos yet\nNot listening"
//   tray.click(tray.menu()[0].id);
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvel::shell::testing {

using namespace std::chrono_literals;

struct RegisteredItem {
  std::string bus_name;
  std::string path;
};

class FakeStatusNotifierWatcher {
 public:
  explicit FakeStatusNotifierWatcher(const std::string& bus_address);
  ~FakeStatusNotifierWatcher();
  bool ready() const { return ready_; }
  // The first item that registered, within `limit`.
  std::optional<RegisteredItem> wait_item(std::chrono::milliseconds limit = 20s);

 private:
  void serve(std::string address);
  void record(RegisteredItem item);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool ready_ = false;
  std::mutex lock_;
  std::vector<RegisteredItem> items_;
  std::thread thread_;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool visible = true;
};

class TrayItemClient {
 public:
  TrayItemClient(const std::string& bus_address, RegisteredItem item);
  ~TrayItemClient();

  // A text or object-path property of the item; nothing when it cannot be read.
  std::optional<std::string> property(const char* name);
  // The menu's top-level rows, in order.
  std::vector<MenuEntry> menu();
  // Sends the "clicked" event for a row.
  bool click(int id);

 private:
  GDBusConnection* bus_ = nullptr;
  RegisteredItem item_;
};

}  // namespace morvel::shell::testing
