// The search panel on GTK and X11: a borderless 640-pixel-wide window with
// the search field and the microphone button; in window mode it is 136
// pixels high, a normal taskbar window, with the status label and the four
// buttons under the field. Rounded corners of radius 14: drawn on a
// transparent background under a compositor, cut with a window shape
// without one.
//
//   auto panel = make_gtk_panel(/*window_mode=*/true, events);   // hidden
#pragma once

#include <memory>

#include "shell/ports.h"
#include "shell/startup.h"

namespace morvel::platform::gtk {

std::unique_ptr<shell::PanelPort> make_gtk_panel(bool window_mode, shell::PanelEvents events);

}  // namespace morvel::platform::gtk
