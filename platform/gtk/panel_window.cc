/*
 * GtkPanel is the shell's search panel as one undecorated GTK window with fixed positions, built
 * in one of two modes. In the bar mode it is a floating utility window holding a field and a
 * microphone button. In the window mode it is taller and adds a status label and four buttons. The
 * constructor builds the window, then the field and microphone, and then, in window mode only, the
 * status row. It leaves the window hidden until present(). User input reaches the shell only
 * through the PanelEvents callbacks, and each one is checked before it is called. Focus is tracked
 * in three places: present marks focus as pending, the map handler takes it, and an X event filter
 * records how focus left so that on_focus_out can ignore keyboard grabs. Painting depends on
 * whether a compositor runs: either a translucent rounded background or an X shape mask.
 */
#include "platform/gtk/panel_window.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "shell/panel.h"

namespace morvel::platform::gtk {
namespace {

using shell::ButtonLook;
using shell::MicLook;
using shell::Monitor;
using shell::ScreenPoint;
using shell::ScreenRect;

// frame() reports this width and height_ as the panel's size, whatever GTK actually allocated.
constexpr int kWidth = shell::kPanelWidth;
// Both on_draw and the shape mask use this radius, so the painted corners and the cut corners
// match.
constexpr double kRadius = 14;
// The field's place from the top, the same in the bar and in the taller
// window; the window's side margins, the gap between its buttons and the
// room under them.
constexpr int kMargin = 20;
constexpr int kFieldTop = 13;
constexpr int kFieldWidth = 556;
constexpr int kFieldHeight = 34;
constexpr int kButtonGap = 8;
constexpr int kRowBottom = 10;
constexpr const char* kMicIcon = "audio-input-microphone-symbolic";
constexpr const char* kMicSlashIcon = "microphone-disabled-symbolic";

// The panel's looks that the theme does not give: a bare large field, a flat
// microphone button and the small dim status text.
constexpr const char* kStyle = R"css(
entry.morvel-field, label.morvel-placeholder {
  font-size: 24px;
}
entry.morvel-field {
  background: transparent;
  border: none;
  box-shadow: none;
  outline: none;
  padding: 0;
  min-height: 0;
}
button.morvel-mic {
  padding: 0;
  min-width: 0;
  min-height: 0;
}
label.morvel-status {
  font-size: 12px;
}
)css";

// The static flag adds the provider to the screen once per process, even when several panels are
// made. The screen keeps its own reference, so the local one is dropped right away.
void install_style() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Traces four quarter arcs clockwise in cairo's y-down space, starting at the top-right corner.
// With r = 14 the first arc is centred at (w-14, 14). cairo_new_sub_path keeps the path from
// starting with a line from some earlier current point.
void rounded_rect(cairo_t* cr, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

ScreenRect rect_of(const GdkRectangle& r) { return ScreenRect{r.x, r.y, r.width, r.height}; }

class GtkPanel : public shell::PanelPort {
 public:
  // The order matters. make_window creates fixed_, which the later steps put widgets into.
  // show_all is applied to fixed_ and not to the window, so the window stays hidden. The last step
  // runs after show_all because show_all would otherwise leave the placeholder visible over a
  // non-empty field.
  GtkPanel(bool window_mode, shell::PanelEvents events)
      : window_mode_(window_mode),
        height_(window_mode ? shell::kWindowHeight : shell::kTrayPanelHeight),
        events_(std::move(events)) {
    install_style();
    make_window();
    make_field_and_microphone();
    if (window_mode_) make_status_and_buttons();
    gtk_widget_show_all(fixed_);
    show_placeholder_if_empty();
  }

  // Destroying the toplevel also destroys every child widget.
  ~GtkPanel() override { gtk_widget_destroy(window_); }

  bool visible() override { return gtk_widget_get_visible(window_); }
  void clear_field() override { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
  void set_placeholder(const std::string& text) override {
    gtk_label_set_text(GTK_LABEL(placeholder_), text.c_str());
  }

  // tint_ is attached only to the microphone's style context, so reloading its CSS recolours just
  // that button. For example, alpha 0.5 loads "rgba(224, 27, 36, 0.5000)". When there is no alpha,
  // only the class is removed, and the loaded rule stays but no longer matches.
  void set_mic_tint(std::optional<double> alpha) override {
    GtkStyleContext* style = gtk_widget_get_style_context(mic_);
    if (!alpha) {
      gtk_style_context_remove_class(style, "morvel-tinted");
      return;
    }
    char css[128];
    std::snprintf(css, sizeof css, "button.morvel-mic.morvel-tinted { color: rgba(224, 27, 36, %.4f); }", *alpha);
    gtk_css_provider_load_from_data(tint_, css, -1, nullptr);
    gtk_style_context_add_class(style, "morvel-tinted");
  }

  void set_mic_look(const MicLook& look) override {
    // A missing symbolic icon leaves the previous picture.
    const char* name = look.slashed ? kMicSlashIcon : kMicIcon;
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name))
      gtk_image_set_from_icon_name(GTK_IMAGE(mic_image_), name, GTK_ICON_SIZE_LARGE_TOOLBAR);
    gtk_widget_set_tooltip_text(mic_, look.tooltip.c_str());
    if (AtkObject* a11y = gtk_widget_get_accessible(mic_)) atk_object_set_description(a11y, look.tooltip.c_str());
    // on_mic_press reads this flag to decide whether a secondary click opens the unmute menu.
    offer_unmute_ = look.offer_unmute;
  }

  // The position is what the window manager last reported for the toplevel, and the size comes
  // from the constants.
  ScreenRect frame() override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return ScreenRect{x, y, kWidth, height_};
  }

  // The monitors are listed in GDK's index order, and primary_monitor returns an index into this
  // same list.
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gtk_widget_get_display(window_);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geometry, workarea;
      gdk_monitor_get_geometry(m, &geometry);
      gdk_monitor_get_workarea(m, &workarea);
      out.push_back(Monitor{rect_of(geometry), rect_of(workarea)});
    }
    return out;
  }

  // With no primary monitor set, the loop does not run and the result is nullopt.
  std::optional<std::size_t> primary_monitor() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; primary && i < gdk_display_get_n_monitors(display); ++i)
      if (gdk_display_get_monitor(display, i) == primary) return static_cast<std::size_t>(i);
    return std::nullopt;
  }

  // The pointer is read in root-window coordinates. There is no result when the display has no
  // seat or no pointer device.
  std::optional<ScreenPoint> pointer() override {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device) return std::nullopt;
    double x = 0, y = 0;
    gdk_device_get_position_double(device, nullptr, &x, &y);
    return ScreenPoint{x, y};
  }

  void move_to(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }

  // focus_pending_ lets on_map take the focus if the window is only mapped later. grab_focus
  // chooses the field as the window's focus widget before the window itself has any focus.
  void present() override {
    focus_pending_ = true;
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(entry_);
    // Without a window manager a window that is already mapped gets the
    // focus only when asked for it.
    if (gtk_widget_get_mapped(window_)) take_focus();
  }

  // Clearing the flag keeps a later map from taking the focus for a panel that is meant to be
  // hidden.
  void hide() override {
    focus_pending_ = false;
    gtk_widget_hide(window_);
  }

  // label_ is null in bar mode, so the status text is ignored there.
  void set_status_label(const std::string& text) override {
    if (label_) gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  }

  // Reads one 32-bit item of the root window's _NET_ACTIVE_WINDOW inside an error trap. A
  // malformed or missing property gives nullopt, as does the panel's own window, so the caller
  // only ever gets some other window.
  std::optional<shell::WindowHandle> active_window() override {
    Display* x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window_));
    GdkDisplay* display = gtk_widget_get_display(window_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int rc = XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1,
                                      False, AnyPropertyType, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::optional<shell::WindowHandle> active;
    // Window managers type it WINDOW; tools that set it by hand may not.
    if (rc == Success && type != None && format == 32 && count == 1 && data) {
      const Window w = *reinterpret_cast<Window*>(data);
      if (w != None && w != own_window()) active = w;
    }
    if (data) XFree(data);
    return active;
  }

  void activate_window(shell::WindowHandle window) override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A window that has gone by now makes an X error, which is ignored.
    gdk_x11_display_error_trap_push(display);
    if (gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(window_),
                                            gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = static_cast<Window>(window);
      event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // asked for on the user's behalf
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      // No window manager: the focus is set directly.
      XSetInputFocus(x, static_cast<Window>(window), RevertToParent, CurrentTime);
    }
    // XSync makes any error from the requests above arrive while the trap is still pushed.
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  // Index i matches the button tags 0 to 3. Extra looks are ignored, and buttons with no look are
  // left unchanged. In bar mode every slot is null, so nothing happens.
  void set_buttons(const std::vector<ButtonLook>& looks) override {
    for (std::size_t i = 0; i < looks.size() && i < buttons_.size(); ++i) {
      if (!buttons_[i]) continue;
      gtk_button_set_label(GTK_BUTTON(buttons_[i]), looks[i].title.c_str());
      gtk_widget_set_sensitive(buttons_[i], looks[i].enabled);
    }
  }

 private:
  void make_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "Morvel");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_default_size(w, kWidth, height_);
    gtk_widget_set_size_request(window_, kWidth, height_);
    if (!window_mode_) {
      // The bar floats over whatever the user does, on every workspace, and
      // stays out of the taskbar and pager.
      gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(w, TRUE);
      gtk_window_set_skip_pager_hint(w, TRUE);
      gtk_window_set_keep_above(w, TRUE);
      gtk_window_stick(w);
    }
    // An RGBA visual is used only when a compositor is running. GTK needs the visual set before
    // the window is realized, which happens further down.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    composited_ = rgba && gdk_screen_is_composited(screen);
    if (composited_) gtk_widget_set_visual(window_, rgba);
    // The window paints itself, so the theme's background does not cover the rounded shape drawn
    // in on_draw.
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkPanel::on_draw), this);
    // The shape mask is cut once at the fixed size, which never changes because the window is not
    // resizable.
    if (!composited_) cut_corners();
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkPanel::on_key), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkPanel::on_map), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkPanel::on_focus_out), this);
    // Closing from outside (a window manager's close) only hides it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    // Realized at once, so its X window exists to be told apart from others
    // and to watch for focus changes.
    gtk_widget_realize(window_);
    // A GDK filter sees the raw X event before GDK turns it into a focus-out-event. That means
    // last_focus_out_mode_ is already up to date when on_focus_out runs.
    gdk_window_add_filter(gtk_widget_get_window(window_), &GtkPanel::watch_focus_mode, this);
  }

  // Returns None before the window is realized. The constructor realizes it, so after construction
  // this is the panel's X window id.
  Window own_window() const {
    GdkWindow* gw = gtk_widget_get_window(window_);
    return gw ? GDK_WINDOW_XID(gw) : None;
  }

  // Notes how the X focus last left the window: a keyboard grab (a shortcut
  // being pressed, a menu opening) takes it only for a moment and is not the
  // user going elsewhere.
  static GdkFilterReturn watch_focus_mode(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type == FocusOut) static_cast<GtkPanel*>(data)->last_focus_out_mode_ = event->xfocus.mode;
    return GDK_FILTER_CONTINUE;
  }

  // Without a compositor there is no transparency: the window's shape cuts
  // the rounded corners instead.
  void cut_corners() {
    // An A1 surface holds one bit per pixel. Filling the rounded path sets the bits inside it, and
    // the region built from the surface covers just those pixels.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, kWidth, height_);
    cairo_t* cr = cairo_create(mask);
    rounded_rect(cr, kWidth, height_, kRadius);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
  }

  void make_field_and_microphone() {
    // The placeholder carries the voice search's states and messages while
    // the field has the focus, which GTK's own placeholder does not show: a
    // label under the transparent field stands in for it.
    placeholder_ = gtk_label_new(shell::kPlaceholder);
    gtk_label_set_xalign(GTK_LABEL(placeholder_), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(placeholder_), "dim-label");
    gtk_style_context_add_class(gtk_widget_get_style_context(placeholder_), "morvel-placeholder");
    gtk_widget_set_size_request(placeholder_, kFieldWidth, kFieldHeight);
    gtk_fixed_put(GTK_FIXED(fixed_), placeholder_, kMargin, kFieldTop);

    entry_ = gtk_entry_new();
    gtk_entry_set_has_frame(GTK_ENTRY(entry_), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(entry_), "morvel-field");
    gtk_widget_set_size_request(entry_, kFieldWidth, kFieldHeight);
    // The field and the microphone keep the same place from the top in the
    // bar and in the taller window.
    gtk_fixed_put(GTK_FIXED(fixed_), entry_, kMargin, kFieldTop);
    // activate fires when Enter is pressed in the field, and it submits the field's current text.
    g_signal_connect(entry_, "activate", G_CALLBACK(&GtkPanel::on_enter), this);
    // The leading + turns the lambda into a plain function pointer for GCallback. The swapped
    // connect passes this panel as the only argument that is used.
    g_signal_connect_swapped(entry_, "changed", G_CALLBACK(+[](GtkPanel* self) { self->show_placeholder_if_empty(); }),
                             this);

    mic_ = gtk_button_new();
    mic_image_ = gtk_image_new_from_icon_name(kMicIcon, GTK_ICON_SIZE_LARGE_TOOLBAR);
    gtk_button_set_image(GTK_BUTTON(mic_), mic_image_);
    gtk_button_set_relief(GTK_BUTTON(mic_), GTK_RELIEF_NONE);
    // The button never takes the focus, so clicking it leaves the typing focus in the field.
    gtk_widget_set_can_focus(mic_, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(mic_), "morvel-mic");
    tint_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(mic_), GTK_STYLE_PROVIDER(tint_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    gtk_widget_set_size_request(mic_, 36, 36);
    gtk_widget_set_tooltip_text(mic_, "Search by voice");
    // x = 584 is the field's left margin plus its width plus one button gap: 20 + 556 + 8.
    gtk_fixed_put(GTK_FIXED(fixed_), mic_, 584, 12);
    g_signal_connect(mic_, "clicked", G_CALLBACK(&GtkPanel::on_microphone), this);
    g_signal_connect(mic_, "button-press-event", G_CALLBACK(&GtkPanel::on_mic_press), this);
  }

  // Under the field, the status label sits on the row of buttons; the row
  // runs from the left edge, 8 pixels between buttons, 10 above the bottom
  // edge. Boxes lay them out from their measured sizes whenever a title or
  // the text changes, so nothing overlaps however tall the theme draws a
  // button or however long a title grows.
  void make_status_and_buttons() {
    // kTop = 13 + 34 + 4 = 51. The area takes the rest of the height except the bottom 10 pixels,
    // and the full width minus 20 pixels on each side.
    constexpr int kTop = kFieldTop + kFieldHeight + 4;
    GtkWidget* area = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_size_request(area, kWidth - 2 * kMargin, height_ - kTop - kRowBottom);
    gtk_fixed_put(GTK_FIXED(fixed_), area, kMargin, kTop);

    label_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_label_set_yalign(GTK_LABEL(label_), 1);
    gtk_label_set_single_line_mode(GTK_LABEL(label_), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(label_), "dim-label");
    gtk_style_context_add_class(gtk_widget_get_style_context(label_), "morvel-status");
    // The label takes all spare height and aligns its text to the bottom, so the text sits just
    // above the button row, which keeps its natural height.
    gtk_widget_set_vexpand(label_, TRUE);
    gtk_box_pack_start(GTK_BOX(area), label_, TRUE, TRUE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonGap);
    gtk_widget_set_halign(row, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(area), row, FALSE, FALSE, 0);
    // Each title's index becomes its button's tag. on_control passes that tag to the control
    // callback, and set_buttons uses it as an index.
    const std::array<const char*, 4> titles = {"Pause indexing", "Start listening", "Open Morvel", "Quit Morvel"};
    for (std::size_t tag = 0; tag < titles.size(); ++tag) {
      GtkWidget* b = gtk_button_new_with_label(titles[tag]);
      gtk_widget_set_can_focus(b, FALSE);
      g_object_set_data(G_OBJECT(b), "morvel-tag", GINT_TO_POINTER(static_cast<int>(tag)));
      g_signal_connect(b, "clicked", G_CALLBACK(&GtkPanel::on_control), this);
      gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
      buttons_[tag] = b;
    }
  }

  void show_placeholder_if_empty() {
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    // The placeholder shows only while the field is empty.
    gtk_widget_set_visible(placeholder_, text == nullptr || *text == '\0');
  }

  void take_focus() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return;
    // The request carries the X server's current time as its timestamp.
    gdk_window_focus(gw, gdk_x11_get_server_time(gw));
    gtk_widget_grab_focus(entry_);
  }

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const double w = gtk_widget_get_allocated_width(widget);
    const double h = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    // With a compositor, the whole surface is first cleared to transparent, and then only the
    // rounded shape is filled at 97% opacity. Without one, everything is painted opaque and the
    // shape mask removes the corners.
    if (self->composited_) {
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      rounded_rect(cr, w, h, kRadius);
      cairo_set_source_rgba(cr, 0.965, 0.961, 0.957, 0.97);
      cairo_fill(cr);
    } else {
      cairo_set_source_rgb(cr, 0.965, 0.961, 0.957);
      cairo_paint(cr);
    }
    cairo_restore(cr);
    return FALSE;  // the children draw on top
  }

  // Escape tells the shell whether the field was empty and then stops the event. Any other key
  // returns FALSE so the entry still handles it.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    const char* text = gtk_entry_get_text(GTK_ENTRY(self->entry_));
    if (self->events_.cancel) self->events_.cancel(text == nullptr || *text == '\0');
    return TRUE;
  }

  static void on_enter(GtkEntry* entry, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (self->events_.submit) self->events_.submit(gtk_entry_get_text(entry));
  }

  // This finishes a present() that came before the window was mapped. FALSE lets other map
  // handlers run too.
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (self->focus_pending_) self->take_focus();
    return FALSE;
  }

  // Focus that a keyboard grab takes away for a moment is ignored. Any other focus loss cancels
  // the pending focus, and in bar mode it also tells the shell.
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (self->last_focus_out_mode_ == NotifyGrab || self->last_focus_out_mode_ == NotifyUngrab) return FALSE;
    self->focus_pending_ = false;
    if (!self->window_mode_ && self->events_.focus_lost) self->events_.focus_lost();
    return FALSE;
  }

  static void on_microphone(GtkButton*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (self->events_.microphone) self->events_.microphone();
  }

  // The microphone's menu: a secondary click while the microphone is muted
  // offers to unmute it.
  static gboolean on_mic_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    // Only a single secondary-button press is handled, and only while unmute is offered. Every
    // other press returns FALSE so the normal click handling still runs.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY || !self->offer_unmute_) return FALSE;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Unmute microphone");
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                       auto* p = static_cast<GtkPanel*>(d);
                       if (p->events_.unmute) p->events_.unmute();
                     }),
                     self);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    // The menu goes when it closes.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, m);
                     }),
                     nullptr);
    // The menu drops below the microphone with its left edge aligned to the button's. The press
    // event is passed so the popup can take its grab from it.
    gtk_menu_popup_at_widget(GTK_MENU(menu), widget, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                             reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  static void on_control(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const int tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "morvel-tag"));
    if (self->events_.control) self->events_.control(tag);
  }

  bool window_mode_;
  // Either the window height or the bar height, set at construction. Both the frame and the shape
  // mask use it.
  int height_;
  shell::PanelEvents events_;
  // Decided once in make_window. on_draw picks its painting mode from it.
  bool composited_ = false;
  // Set by present and cleared by hide or a real focus loss. on_map takes the focus only while it
  // is set.
  bool focus_pending_ = false;
  // The X focus mode of the most recent FocusOut, written by watch_focus_mode.
  int last_focus_out_mode_ = NotifyNormal;
  bool offer_unmute_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* placeholder_ = nullptr;
  GtkWidget* mic_ = nullptr;
  GtkWidget* mic_image_ = nullptr;
  GtkCssProvider* tint_ = nullptr;
  GtkWidget* label_ = nullptr;
  // All four slots stay null in bar mode, because make_status_and_buttons is not called there.
  std::array<GtkWidget*, 4> buttons_{};
};

}  // namespace

// Ownership goes to the caller, and destroying the panel destroys its window.
std::unique_ptr<shell::PanelPort> make_gtk_panel(bool window_mode, shell::PanelEvents events) {
  return std::make_unique<GtkPanel>(window_mode, std::move(events));
}

}  // namespace morvel::platform::gtk
