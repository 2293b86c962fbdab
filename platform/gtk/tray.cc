#include "platform/gtk/tray.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "platform/gtk/tray_colour.h"
#include "platform/gtk/tray_icon.h"
#include "shell/tray_icons.h"

namespace morvel::platform::gtk {
namespace {

using shell::MenuRow;
using shell::TrayIconKind;

// The folder of the process's tray, for removal at exit from any path.
std::atomic<std::filesystem::path*> g_icon_folder{nullptr};

// The process's session bus connection, kept from the first time it is
// reached until the process ends. The indicator and the name watch ask GIO
// for the same shared connection; were ours the last reference, the
// connection could be finalised on GIO's worker thread just as the indicator
// takes it up again, which GLib before 2.76 does not guard against, and the
// indicator would be left holding a freed connection.
GDBusConnection* session_bus(GError** error) {
  static GDBusConnection* kept = nullptr;
  if (!kept) kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  return kept;
}

// Whether something on the session bus owns the watcher's name. The reason
// it could not be asked is kept for the error.
bool watcher_on_bus(std::string& why_not) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus(&error);
  if (!bus) {
    why_not = std::string("no session bus (") + (error ? error->message : "unknown error") + ")";
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) {
    why_not = std::string("the session bus did not answer (") + (error ? error->message : "unknown error") + ")";
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) why_not = "no StatusNotifierWatcher on the session bus";
  return owned;
}

bool xembed_tray_on_display() { return xembed_tray_manager() != None; }

// A menu with a reference of our own, taken when it is made: the indicator
// takes and drops references of its own as menus come and go, so a menu
// lives exactly until both have let it go. Releasing ours destroys it first,
// which takes it off the popup window GTK keeps for it.
struct MenuRelease {
  void operator()(GtkWidget* menu) const {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
};
using OwnedMenu = std::unique_ptr<GtkWidget, MenuRelease>;

OwnedMenu new_menu() { return OwnedMenu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))); }

class GtkTray : public shell::TrayPort {
 public:
  GtkTray(IconFolder folder, std::function<void(std::string)> on_command)
      : folder_(std::move(folder)), on_command_(std::move(on_command)) {
    g_icon_folder.store(new std::filesystem::path(folder_.path()));
    indicator_ = app_indicator_new_with_path("morvel", shell::tray_icon_name(TrayIconKind::Idle).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.path().c_str());
    app_indicator_set_title(indicator_, "Morvel");
  }

  ~GtkTray() override {
    // The indicator lets its reference to the menu go as it goes; ours is
    // let go after it, with `menu_`.
    g_object_unref(indicator_);
    folder_.remove();
    delete g_icon_folder.exchange(nullptr);
  }

  // The first menu, then the icon is shown.
  void start(const std::vector<MenuRow>& rows) {
    (void)set_menu(rows);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  Result<void> set_icon(TrayIconKind kind) override {
    MORVEL_TRY_VOID(decode_tray_icon(kind));
    app_indicator_set_icon_full(indicator_, shell::tray_icon_name(kind).c_str(), "Morvel");
    return {};
  }

  void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

  Result<void> set_menu(const std::vector<MenuRow>& rows) override {
    OwnedMenu menu = new_menu();
    for (const MenuRow& row : rows) {
      GtkWidget* item = row.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.title.c_str());
      if (!row.separator) {
        gtk_widget_set_sensitive(item, row.enabled);
        auto* context = new ItemContext{this, row.command};
        g_signal_connect_data(item, "activate", G_CALLBACK(&GtkTray::on_activate), context,
                              [](gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); },
                              GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
    }
    gtk_widget_show_all(menu.get());
    // The indicator takes a reference to the new menu and lets go of its
    // reference to the old one, which may have been the last but ours.
    app_indicator_set_menu(indicator_, GTK_MENU(menu.get()));
    menu_ = std::move(menu);
    return {};
  }

 private:
  struct ItemContext {
    GtkTray* tray;
    std::string command;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* context = static_cast<ItemContext*>(data);
    context->tray->on_command_(context->command);
  }

  IconFolder folder_;
  std::function<void(std::string)> on_command_;
  AppIndicator* indicator_ = nullptr;
  OwnedMenu menu_;  // the menu shown; the one before it goes when it is replaced
};

}  // namespace

Result<void> desktop_has_tray() {
  std::string why_not;
  if (watcher_on_bus(why_not)) return {};
  if (xembed_tray_on_display()) return {};
  return fail("the desktop has no tray: " + why_not + " and no system tray on the display");
}

Result<std::unique_ptr<shell::TrayPort>> make_gtk_tray(const std::vector<MenuRow>& rows,
                                                       std::function<void(std::string)> on_command) {
  MORVEL_TRY_VOID(decode_tray_icon(TrayIconKind::Idle));
  if (auto has = desktop_has_tray(); !has) return fail_with(std::move(has.error()), "making the tray icon");
  auto folder = IconFolder::make(panel_foreground());
  if (!folder) return fail_with(std::move(folder.error()), "making the tray icon");
  auto tray = std::make_unique<GtkTray>(std::move(*folder), std::move(on_command));
  tray->start(rows);
  return std::unique_ptr<shell::TrayPort>(std::move(tray));
}

void remove_tray_files() {
  if (auto* path = g_icon_folder.load()) {
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
  }
}

}  // namespace morvel::platform::gtk
