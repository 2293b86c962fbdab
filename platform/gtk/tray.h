// The tray icon on Linux: a StatusNotifierItem made with Ayatana
// AppIndicator (which falls back to an XEmbed tray icon), its pictures read
// from a private icon folder in the panel's text colour (tray_colour.h), its
// tooltip text shown as the indicator's title (the library has no tooltip of
// its own), and a new GtkMenu for each refresh.
//
//   MORVEL_TRY(auto tray, make_gtk_tray(rows, on_command));   // after gtk_init
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/ports.h"

namespace morvel::platform::gtk {

// Whether the desktop shows tray icons: a StatusNotifierWatcher on the
// session bus, or an XEmbed system tray on the display. Fails with the
// reason when it has neither. Main thread only, as all of GTK.
Result<void> desktop_has_tray();

// Makes the tray icon with the idle picture, the tooltip "Morvel" and a menu
// of `rows`; an activated item calls `on_command` with its command on the
// main thread. Fails when the idle picture does not decode or ("making the
// tray icon") when the desktop has no tray or the icon folder cannot be
// made. The icon folder is removed when the tray is destroyed and by
// `remove_tray_files` at exit.
Result<std::unique_ptr<shell::TrayPort>> make_gtk_tray(const std::vector<shell::MenuRow>& rows,
                                                       std::function<void(std::string)> on_command);

// Removes the icon folder of the tray made in this process, if any.
void remove_tray_files();

}  // namespace morvel::platform::gtk
