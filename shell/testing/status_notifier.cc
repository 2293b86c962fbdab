/*
 * Plays the desktop's side of a tray on a test bus. FakeStatusNotifierWatcher runs its own GLib
 * main loop on a thread: there it connects, exports the watcher interface and claims the watcher's
 * name, then answers calls and stores registered items in items_ under lock_ for wait_item on the
 * test's thread. The constructor returns only after that setup, and the destructor has the loop
 * quit and joins the thread. TrayItemClient makes blocking calls from the caller's thread to one
 * registered item and its menu object.
 */
#include "shell/testing/status_notifier.h"

#include <future>

#include "shell/testing/desktop_session.h"

namespace morvel::shell::testing {
namespace {

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// A message bus connection sends Hello during setup, which gives it a unique name so it can own
// names. Since no error is asked for, a failure simply gives null.
GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool variant_bool(GVariant* dict, const char* key, bool fallback) {
  gboolean value = fallback;
  g_variant_lookup(dict, key, "b", &value);
  return value;
}

std::string variant_text(GVariant* dict, const char* key) {
  const char* value = nullptr;
  // The "&s" format borrows a pointer into dict, so the text is copied into the returned string.
  if (g_variant_lookup(dict, key, "&s", &value) && value) return value;
  return "";
}

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& bus_address) {
  std::promise<void> started;
  auto done = started.get_future();
  // started is captured by reference, but it is touched only before set_value, and the constructor
  // waits for that.
  thread_ = std::thread([this, bus_address, &started] {
    context_ = g_main_context_new();
    // Pushing the context before serve makes the connection and the exported object dispatch their
    // callbacks on this thread's loop rather than the test's.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    serve(bus_address);
    // This is signalled after serve, so ready_ and context_ are set before the constructor
    // returns, even when the connection failed.
    started.set_value();
    g_main_loop_run(loop_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  });
  done.wait();
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // The context belongs to the watcher thread, so the quit is queued to run inside its loop. The
  // thread then closes the bus and frees the loop and context before join returns.
  g_main_context_invoke(
      context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void FakeStatusNotifierWatcher::serve(std::string address) {
  bus_ = connect_bus(address);
  if (!bus_) return;
  static const GDBusInterfaceVTable vtable = {
      // Method calls: both registrations are answered; items are recorded.
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer self) {
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          RegisteredItem item;
          // A service starting with a slash is an object path on the caller's own connection;
          // otherwise it is a bus name serving the standard path. ":1.5" from sender ":1.7" gives
          // {":1.5", "/StatusNotifierItem"}, while "/x" gives {":1.7", "/x"}.
          if (service && service[0] == '/') {
            item = {sender, service};
          } else {
            item = {service ? service : sender, "/StatusNotifierItem"};
          }
          static_cast<FakeStatusNotifierWatcher*>(self)->record(std::move(item));
        }
        // Every method, RegisterStatusNotifierHost included, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      // Properties: a host is always there.
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer self) -> GVariant* {
        auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // GDBus passes only declared properties to this callback, so the one left,
        // RegisteredStatusNotifierItems, lands here. Each entry joins name and path, such as
        // ":1.5/StatusNotifierItem".
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        std::lock_guard lock(watcher->lock_);
        for (const auto& item : watcher->items_)
          g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&names);
      },
      nullptr,
      {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  // ready_ stays false when the bus cannot be reached, when the call fails, or when the name is
  // not obtained as primary owner.
  if (reply) {
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    ready_ = code == 1;  // the primary owner
    g_variant_unref(reply);
  }
}

void FakeStatusNotifierWatcher::record(RegisteredItem item) {
  std::lock_guard lock(lock_);
  items_.push_back(std::move(item));
}

std::optional<RegisteredItem> FakeStatusNotifierWatcher::wait_item(std::chrono::milliseconds limit) {
  std::optional<RegisteredItem> found;
  wait_until(
      [&] {
        std::lock_guard lock(lock_);
        if (items_.empty()) return false;
        // This is always the earliest registration, however many have come, and it is copied under
        // the lock.
        found = items_.front();
        return true;
      },
      limit);
  return found;
}

TrayItemClient::TrayItemClient(const std::string& bus_address, RegisteredItem item)
    : bus_(connect_bus(bus_address)), item_(std::move(item)) {}

TrayItemClient::~TrayItemClient() {
  if (bus_) g_object_unref(bus_);
}

std::optional<std::string> TrayItemClient::property(const char* name) {
  // menu and click read the menu path through here first, so neither reaches the bus when the
  // connection failed.
  if (!bus_) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<MenuEntry> TrayItemClient::menu() {
  std::vector<MenuEntry> rows;
  auto path = property("Menu");
  if (!path) return rows;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list asks for every
  // property. The reply's second field is the root layout, whose third field holds the children.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return rows;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child arrives boxed in a variant holding (ia{sv}av). Only its id and properties are
    // read, so deeper rows are left out.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    MenuEntry row;
    row.id = id;
    row.label = variant_text(props, "label");
    row.enabled = variant_bool(props, "enabled", true);
    row.visible = variant_bool(props, "visible", true);
    row.separator = variant_text(props, "type") == "separator";
    rows.push_back(std::move(row));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return rows;
}

bool TrayItemClient::click(int id) {
  auto path = property("Menu");
  if (!path) return false;
  // The event carries an int32 0 as data and 0 as timestamp. Since no reply type is given, any
  // reply counts as success.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace morvel::shell::testing
