// The shell's desktop on Linux: GTK 3 on an X display, the GLib main loop
// with the shell's main queue and timers, the tray icon and the panel.
//
//   GtkDesktop desktop;
//   shell_main(args, desktop);
#pragma once

#include "shell/startup.h"

namespace morvel::platform::gtk {

class GtkDesktop : public shell::Desktop {
 public:
  // Opens the X display (GTK is kept to X11: shortcuts are X key grabs).
  // Fails with "opening the display" and the display's name.
  Result<void> open_display() override;
  shell::PostToMain main_queue() override;
  std::shared_ptr<shell::TimerPort> timers() override;
  Result<std::unique_ptr<shell::TrayPort>> make_tray(const std::vector<shell::MenuRow>& menu,
                                                     std::function<void(std::string)> on_command) override;
  void when_tray_appears(std::function<void()> appeared) override;
  std::unique_ptr<shell::PanelPort> make_panel(bool window_mode, shell::PanelEvents events) override;
  Result<std::unique_ptr<shell::ShortcutRegistrar>> make_shortcut_registrar(
      std::function<void(uint32_t id, bool pressed)> on_event) override;
  void run() override;
  [[noreturn]] void exit_now(int status) override;
};

}  // namespace morvel::platform::gtk
