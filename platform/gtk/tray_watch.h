// Waiting for the desktop's tray to come: at login, or when a panel
// restarts, the tray host may start after the shell. The shell then runs
// without a tray and asks to be told when one appears, so that its icon can
// join it.
//
//   when_tray_appears([] { /* make the tray icon now */ });   // after gtk_init
#pragma once

#include <functional>

namespace morvel::platform::gtk {

// Calls `appeared` once, on the main thread, when a StatusNotifierWatcher
// takes its name on the session bus or an XEmbed system tray announces
// itself on the display. A later call replaces the watch of an earlier one.
void when_tray_appears(std::function<void()> appeared);

}  // namespace morvel::platform::gtk
