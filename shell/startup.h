// The shell program's start-up, in its fixed order: arguments, main thread,
// display, the agent connection and its reader, the client hello, tray or
// window, the state, the first requests, and the main loop.
//
//   GtkDesktop desktop;                       // platform/gtk
//   auto ran = shell_main(args, desktop);     // returns only on a start-up error
//   if (!ran) { fputs(exit_report(ran.error())...); return 1; }
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/link.h"
#include "shell/ports.h"

namespace morvel::shell {

// What the panel reports; each callback only posts work to the main thread.
struct PanelEvents {
  std::function<void(std::string text)> submit;   // Enter, with the field's text
  std::function<void(bool field_empty)> cancel;   // Esc
  std::function<void()> focus_lost;               // tray mode only
  std::function<void()> microphone;               // the microphone button
  std::function<void()> unmute;                   // its "Unmute microphone" item
  std::function<void(int tag)> control;           // a window-mode button
};

// The desktop the shell runs on: the GTK layer in the program, a fake in
// tests.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the display; fails when there is none.
  virtual Result<void> open_display() = 0;
  // The main thread's queue and timers; valid once the display is open.
  virtual PostToMain main_queue() = 0;
  virtual std::shared_ptr<TimerPort> timers() = 0;
  // Makes the tray icon showing the idle icon, the tooltip "Morvel" and a
  // menu of these rows; an activated item hands its command to `on_command`.
  virtual Result<std::unique_ptr<TrayPort>> make_tray(const std::vector<MenuRow>& menu,
                                                      std::function<void(std::string)> on_command) = 0;
  // Calls `appeared` once, on the main thread, when the desktop gains a
  // tray it did not have (its host started after the shell).
  virtual void when_tray_appears(std::function<void()> appeared) = 0;
  // Makes the hidden panel, or in window mode the hidden window.
  virtual std::unique_ptr<PanelPort> make_panel(bool window_mode, PanelEvents events) = 0;
  // Makes the global-shortcut registrar, which reports every press and
  // release of a registered shortcut to `on_event`. Fails when it cannot
  // watch the keyboard.
  virtual Result<std::unique_ptr<ShortcutRegistrar>> make_shortcut_registrar(
      std::function<void(uint32_t id, bool pressed)> on_event) = 0;
  // Runs the main loop; returns only if the loop ends.
  virtual void run() = 0;
  // Flushes standard output, removes what the shell made on disk and ends
  // the process with `status`.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

// The socket path from the arguments after the program name: "--socket"
// takes the next argument, a later one replacing an earlier path. Any other
// argument is "unknown argument X", a blank line and the usage; no path at
// the end is the usage alone.
Result<std::string> parse_shell_args(const std::vector<std::string>& args);

// Whether `MORVEL_TRAY` (its value, when set) asks for window mode: exactly "0".
bool tray_switched_off(const char* morvel_tray);

// Runs the shell. Returns only when start-up fails (with its error), or when
// the main loop ends (success).
Result<void> shell_main(const std::vector<std::string>& args, Desktop& desktop);

}  // namespace morvel::shell
