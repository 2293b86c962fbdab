/*
 * GtkDesktop connects the shell to GTK 3, and most of its methods hand the work to this module's
 * helpers. open_display has to succeed before anything else touches GTK. run then blocks inside
 * GTK's main loop. Tasks posted through main_queue go to the one process-wide GlibMainQueue. Each
 * timers() call returns a new GlibTimers. exit_now ends the process at once, without unwinding.
 */
#include "platform/gtk/desktop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/main_queue.h"
#include "platform/gtk/panel_window.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/tray_watch.h"
#include "platform/gtk/x11_shortcuts.h"

namespace morvel::platform::gtk {

Result<void> GtkDesktop::open_display() {
  // The backend has to be restricted before gtk_init_check, because GDK picks its backend when it
  // opens the display.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY is reported as such instead of as a blank name.
    return fail_with(Error(std::string("cannot open display ") + (name && *name ? name : "(DISPLAY is not set)")),
                     "opening the display");
  }
  return {};
}

shell::PostToMain GtkDesktop::main_queue() {
  return [](shell::MainTask task) { GlibMainQueue::instance().post(std::move(task)); };
}

std::shared_ptr<shell::TimerPort> GtkDesktop::timers() { return std::make_shared<GlibTimers>(); }

Result<std::unique_ptr<shell::TrayPort>> GtkDesktop::make_tray(const std::vector<shell::MenuRow>& menu,
                                                               std::function<void(std::string)> on_command) {
  return make_gtk_tray(menu, std::move(on_command));
}

void GtkDesktop::when_tray_appears(std::function<void()> appeared) {
  gtk::when_tray_appears(std::move(appeared));
}

std::unique_ptr<shell::PanelPort> GtkDesktop::make_panel(bool window_mode, shell::PanelEvents events) {
  return make_gtk_panel(window_mode, std::move(events));
}

Result<std::unique_ptr<shell::ShortcutRegistrar>> GtkDesktop::make_shortcut_registrar(
    std::function<void(uint32_t id, bool pressed)> on_event) {
  return make_x11_shortcut_registrar(std::move(on_event));
}

void GtkDesktop::run() { gtk_main(); }

void GtkDesktop::exit_now(int status) {
  // _exit skips the C library's exit handlers, so buffered stdout output would be lost unless it
  // is flushed here.
  std::fflush(stdout);
  remove_tray_files();
  // The toolkit's objects are left to the process's end rather than torn
  // down under the main loop that is running them.
  ::_exit(status);
}

}  // namespace morvel::platform::gtk
