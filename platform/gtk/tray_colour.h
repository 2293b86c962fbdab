// The colour the tray pictures are drawn in. The pictures are black shapes
// on a transparent ground, meant to be shown in the panel's own text colour;
// Linux panels show them as they are, so the shell paints them in that
// colour itself, as far as the desktop tells it.
//
//   auto colour = panel_foreground();          // after gtk_init
//   if (colour) paint_icon(icon, *colour);
#pragma once

#include <optional>

#include "platform/gtk/tray_icon.h"

namespace morvel::platform::gtk {

// The panel's text colour, from the first of: the foreground an XEmbed
// system tray publishes for its icons (_NET_SYSTEM_TRAY_COLORS); the
// theme's colour for panels ("panel_fg_color"); on a dark theme (text
// lighter than its ground), the theme's text colour. Nothing when none of
// them says: the pictures stay black.
std::optional<Rgb> panel_foreground();

// The XEmbed system tray's manager window on the default display (an X
// window id), or 0 when there is none or the display is not X11's.
unsigned long xembed_tray_manager();

// Every pixel takes the colour; alpha, which carries the shape and its soft
// edges, is kept.
void paint_icon(DecodedIcon& icon, Rgb colour);

}  // namespace morvel::platform::gtk
