// What the shell's logic needs of the desktop, as narrow interfaces: the tray
// icon with its menu, the search panel (which in window mode is the shell's
// window), the global shortcuts, delayed work on the main loop, and the
// clock. The GTK layer in
// platform/gtk implements them; tests use recording fakes.
//
// Every call is made on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/link.h"

namespace morvel::shell {

// Which picture the tray icon shows; indexes the embedded icons.
enum class TrayIconKind { Idle = 0, Busy = 1, Listening = 2, Attention = 3 };
inline constexpr int kTrayIconKinds = 4;

// One row of the tray menu. A row without a command stands for an item
// whose generated identifier matches no command.
struct MenuRow {
  std::string title;
  std::string command;
  bool enabled = false;
  bool separator = false;

  bool operator==(const MenuRow&) const = default;
};

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Checks the embedded icon of this kind and shows it.
  virtual Result<void> set_icon(TrayIconKind kind) = 0;
  // The text shown for the icon (a tooltip where the desktop has one).
  virtual void set_tooltip(const std::string& text) = 0;
  // Replaces the menu with a new one made from the rows.
  virtual Result<void> set_menu(const std::vector<MenuRow>& rows) = 0;
};

// A rectangle in screen pixels, origin top left.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const ScreenRect&) const = default;
};

// A monitor: its whole area and the part windows may use.
struct Monitor {
  ScreenRect frame;
  ScreenRect work_area;
};

// A window of the desktop, as the display names it.
using WindowHandle = uint64_t;

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

// The microphone button's picture, text and menu.
struct MicLook {
  bool slashed = false;        // the crossed-out microphone
  std::string tooltip;         // also its accessible description
  bool offer_unmute = false;   // its menu holds "Unmute microphone"

  bool operator==(const MicLook&) const = default;
};

// A window-mode button: title and whether it can be pressed.
struct ButtonLook {
  std::string title;
  bool enabled = false;

  bool operator==(const ButtonLook&) const = default;
};

// The search panel, and in window mode the shell's window.
class PanelPort {
 public:
  virtual ~PanelPort() = default;

  virtual bool visible() = 0;
  virtual void clear_field() = 0;
  virtual void set_placeholder(const std::string& text) = 0;
  // The microphone's red tint at this opacity; none removes it.
  virtual void set_mic_tint(std::optional<double> alpha) = 0;
  virtual void set_mic_look(const MicLook& look) = 0;

  // The panel's size, the monitors in the desktop's order, the primary one
  // (an index into them) and the pointer, for placing the panel.
  virtual ScreenRect frame() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<std::size_t> primary_monitor() = 0;
  virtual std::optional<ScreenPoint> pointer() = 0;
  virtual void move_to(int x, int y) = 0;
  // Shows the panel in front and puts the keyboard focus in its field.
  virtual void present() = 0;
  virtual void hide() = 0;

  // Window mode only: the status label and the four buttons, reflowed.
  virtual void set_status_label(const std::string& text) = 0;
  virtual void set_buttons(const std::vector<ButtonLook>& buttons) = 0;

  // The desktop's active window, to give the focus back to later; nothing
  // when there is none or it is the shell's own.
  virtual std::optional<WindowHandle> active_window() = 0;
  // Gives a window the focus again; a window that has gone is ignored.
  virtual void activate_window(WindowHandle window) = 0;
};

// The desktop's global key combinations. Shortcut texts read as modifiers
// and one key joined by "+" ("control+super+KeyB").
class ShortcutRegistrar {
 public:
  virtual ~ShortcutRegistrar() = default;
  // Reads a shortcut text into its identifier (equal shortcuts, equal
  // identifiers); the error is the registrar's reason it is not one.
  virtual Result<uint32_t> parse(const std::string& text) = 0;
  // Takes the keys for this process; fails when this process holds them
  // already, the keyboard has no such key, or another program holds them.
  virtual Result<void> register_shortcut(uint32_t id) = 0;
  virtual void unregister_shortcut(uint32_t id) = 0;
};

// Delayed work on the main loop. The task runs once, on the main thread,
// after at least `delay`; it carries its own token check.
class TimerPort {
 public:
  virtual ~TimerPort() = default;
  virtual void after(std::chrono::milliseconds delay, MainTask task) = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace morvel::shell
