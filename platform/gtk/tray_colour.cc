/*
 * Finds the colour the tray pictures should be painted in, and paints them. The XEmbed tray
 * manager is found as the owner of the screen's system-tray selection and is asked first for the
 * icon colour it publishes. Failing that, a style context on the default screen is asked for named
 * theme colours. Painting replaces each pixel's red, green and blue and leaves alpha as it is.
 */
#include "platform/gtk/tray_colour.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace morvel::platform::gtk {
namespace {

// Clamps to 0..1, then scales and rounds: 0.5 becomes 127.5, which rounds to 128.
uint8_t channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

Rgb rgb_of(const GdkRGBA& c) { return Rgb{channel(c.red), channel(c.green), channel(c.blue)}; }

// Relative luminance, enough to tell light from dark.
double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// The tray manager's published colours: twelve 16-bit channels, the icons'
// foreground first (then error, warning and success).
std::optional<Rgb> xembed_tray_foreground() {
  const Window manager = xembed_tray_manager();
  if (manager == None) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The manager may go between the two calls; its X error is ignored.
  gdk_x11_display_error_trap_push(display);
  const int rc = XGetWindowProperty(x, manager, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12, False,
                                    XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<Rgb> colour;
  // Only the first three values, the foreground's red, green and blue, are used. Fewer than three
  // values, a wrong type or format, or a failed read give no colour.
  if (rc == Success && type == XA_CARDINAL && format == 32 && count >= 3 && data) {
    // Format 32 comes as longs, whatever their size.
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    // Keeps the top byte of a 16-bit channel: 0xffff gives 0xff and 0x8000 gives 0x80. Larger
    // values are first held at 0xffff.
    auto eight_bits = [](unsigned long c) { return static_cast<uint8_t>(std::min<unsigned long>(c, 0xffff) >> 8); };
    colour = Rgb{eight_bits(v[0]), eight_bits(v[1]), eight_bits(v[2])};
  }
  if (data) XFree(data);
  return colour;
}

}  // namespace

unsigned long xembed_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return None;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The selection is per screen: on screen 0 it is _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False));
}

namespace {

std::optional<Rgb> theme_foreground() {
  // This context is not attached to any widget, so it finds only the named colours the screen's
  // theme defines.
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_screen(style, gdk_screen_get_default());
  std::optional<Rgb> colour;
  GdkRGBA panel, text, ground;
  // The theme's text colour is used only when it is lighter than its background; on a light theme
  // nothing is returned and the pictures stay black.
  if (gtk_style_context_lookup_color(style, "panel_fg_color", &panel)) {
    colour = rgb_of(panel);
  } else if (gtk_style_context_lookup_color(style, "theme_fg_color", &text) &&
             gtk_style_context_lookup_color(style, "theme_bg_color", &ground) && luminance(text) > luminance(ground)) {
    colour = rgb_of(text);
  }
  g_object_unref(style);
  return colour;
}

}  // namespace

std::optional<Rgb> panel_foreground() {
  if (auto colour = xembed_tray_foreground()) return colour;
  return theme_foreground();
}

void paint_icon(DecodedIcon& icon, Rgb colour) {
  // Steps one whole pixel at a time; the test i + 3 < size leaves any trailing partial pixel as it
  // is.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    icon.rgba[i] = colour.r;
    icon.rgba[i + 1] = colour.g;
    icon.rgba[i + 2] = colour.b;
  }
}

}  // namespace morvel::platform::gtk
