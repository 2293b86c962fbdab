#include "platform/gtk/tray_watch.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace morvel::platform::gtk {
namespace {

// The watch in progress; one per process, only ever touched on the main
// thread.
struct TrayWatch {
  std::function<void()> appeared;
  guint bus_watch = 0;
  GdkWindow* root = nullptr;  // with our filter on it, while set
  Atom manager = None;        // "MANAGER"
  Atom tray_selection = None; // "_NET_SYSTEM_TRAY_S<screen>"
  guint finishing = 0;        // the idle that ends the watch, once queued
};
std::unique_ptr<TrayWatch> g_watch;

void stop(TrayWatch& watch);

// Ends the watch outside the handler that saw the tray come, since neither
// the bus watch nor the event filter should be taken down from inside
// their own call.
gboolean finish(gpointer) {
  std::unique_ptr<TrayWatch> watch = std::move(g_watch);
  watch->finishing = 0;
  stop(*watch);
  watch->appeared();
  return G_SOURCE_REMOVE;
}

void tray_came(TrayWatch& watch) {
  if (watch.finishing == 0) watch.finishing = g_idle_add(finish, nullptr);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  tray_came(*static_cast<TrayWatch*>(data));
}

// An XEmbed tray that starts announces itself to every client with a
// "MANAGER" message on the root window naming its selection.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& watch = *static_cast<TrayWatch*>(data);
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == ClientMessage && event->xclient.message_type == watch.manager &&
      static_cast<Atom>(event->xclient.data.l[1]) == watch.tray_selection)
    tray_came(watch);
  return GDK_FILTER_CONTINUE;
}

void stop(TrayWatch& watch) {
  if (watch.finishing != 0) g_source_remove(watch.finishing);
  watch.finishing = 0;
  if (watch.bus_watch != 0) g_bus_unwatch_name(watch.bus_watch);
  watch.bus_watch = 0;
  if (watch.root) gdk_window_remove_filter(watch.root, on_root_event, &watch);
  watch.root = nullptr;
}

}  // namespace

void when_tray_appears(std::function<void()> appeared) {
  if (g_watch) stop(*g_watch);
  g_watch = std::make_unique<TrayWatch>();
  TrayWatch& watch = *g_watch;
  watch.appeared = std::move(appeared);
  // The name may be owned already; the handler then runs at once, from the
  // main loop.
  watch.bus_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                     G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, nullptr, &watch, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  watch.manager = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
  watch.tray_selection = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  watch.root = gdk_get_default_root_window();
  // The announcement is sent to clients that listen for the root window's
  // structure changes.
  gdk_window_set_events(watch.root, GdkEventMask(gdk_window_get_events(watch.root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(watch.root, on_root_event, &watch);
}

}  // namespace morvel::platform::gtk
