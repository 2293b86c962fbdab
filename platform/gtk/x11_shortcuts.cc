/*
 * Turns shortcut text into an id and registers each id as passive key grabs on the root window,
 * one grab for each CapsLock and NumLock state. Which Mod bits stand for Alt, Super and NumLock is
 * reread from the server at each registration. A GDK filter on the root window matches each key
 * event by keycode and exact modifiers and reports presses and releases to the callback. Repeats
 * of a key still held are dropped. Destroying the registrar removes the filter and releases every
 * grab.
 */
#include "platform/gtk/x11_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/shortcut_keys.h"

namespace morvel::platform::gtk {
namespace {

// Which X modifier bits stand for Alt, Super and NumLock on this keyboard.
struct ModifierMasks {
  // These defaults stay in place when the mapping cannot be read or names no such key.
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = 0;
};

ModifierMasks read_modifier_masks(Display* x) {
  ModifierMasks masks;
  bool alt_found = false, super_found = false;
  XModifierKeymap* map = XGetModifierMapping(x);
  if (!map) return masks;
  // Rows 0 to 2 are Shift, Lock and Control. The map is flat, with max_keypermod keycodes per row:
  // with 4 per row, Mod2 (row 4) is entries 16 to 19.
  for (int mod = 3; mod < 8; ++mod) {  // Mod1 to Mod5
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(x, code, 0, 0);
      // For row 3 this gives 1 << 3 = Mod1Mask.
      const unsigned bit = 1u << mod;
      // Alt and Super keep the first row they are found on, while NumLock keeps the last.
      if ((sym == XK_Super_L || sym == XK_Super_R) && !super_found) {
        masks.super = bit;
        super_found = true;
      } else if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt_found) {
        masks.alt = bit;
        alt_found = true;
      } else if (sym == XK_Num_Lock) {
        masks.num_lock = bit;
      }
    }
  }
  XFreeModifiermap(map);
  return masks;
}

class X11ShortcutRegistrar : public shell::ShortcutRegistrar {
 public:
  X11ShortcutRegistrar(GdkDisplay* display, std::function<void(uint32_t, bool)> on_event)
      : display_(display), x_(GDK_DISPLAY_XDISPLAY(display)), on_event_(std::move(on_event)) {
    root_ = DefaultRootWindow(x_);
    // Held keys repeat as presses alone, so a repeat can be told from a new
    // press.
    Bool supported = False;
    // Without detectable auto-repeat, a held key sends release and press pairs, and each pair
    // would look like a new press.
    XkbSetDetectableAutoRepeat(x_, True, &supported);
    gdk_window_add_filter(gdk_get_default_root_window(), &X11ShortcutRegistrar::filter, this);
  }

  ~X11ShortcutRegistrar() override {
    gdk_window_remove_filter(gdk_get_default_root_window(), &X11ShortcutRegistrar::filter, this);
    // The iterator is advanced before unregister_shortcut erases its element, so it stays valid.
    for (auto it = grabs_.begin(); it != grabs_.end();) unregister_shortcut((it++)->first);
  }

  Result<uint32_t> parse(const std::string& text) override {
    MORVEL_TRY(ShortcutKeys keys, parse_shortcut_text(text));
    return shortcut_id(keys);
  }

  Result<void> register_shortcut(uint32_t id) override {
    // An id already held is refused.
    if (grabs_.contains(id)) return fail("the shell holds these keys already");
    const ShortcutKeys keys = shortcut_keys(id);
    const KeyCode code = XKeysymToKeycode(x_, keys.keysym);
    // A keysym that the current keymap cannot type has no keycode, and XKeysymToString may give no
    // name for it.
    if (code == 0) {
      const char* name = XKeysymToString(keys.keysym);
      return fail(std::string("this keyboard has no ") + (name ? name : "such") + " key");
    }
    masks_ = read_modifier_masks(x_);
    Grab grab{code, x_modifiers(keys.modifiers), lock_variants()};
    std::vector<unsigned> taken;
    for (unsigned variant : grab.variants) {
      gdk_x11_display_error_trap_push(display_);
      // Popping the trap syncs with the server, so this grab's error is known before the next
      // variant is tried.
      XGrabKey(x_, code, grab.modifiers | variant, root_, False, GrabModeAsync, GrabModeAsync);
      const int error = gdk_x11_display_error_trap_pop(display_);  // syncs with the server
      if (error != 0) {
        // No half grab stays behind: the variants already taken go too.
        ungrab(code, grab.modifiers, taken);
        // BadAccess means another client already grabs this key and modifier combination.
        if (error == BadAccess) return fail("another program holds these keys");
        return fail("the X server refused the key grab (error " + std::to_string(error) + ")");
      }
      taken.push_back(variant);
    }
    // The grab is recorded only after every variant is taken.
    grabs_.emplace(id, grab);
    return {};
  }

  void unregister_shortcut(uint32_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    ungrab(it->second.keycode, it->second.modifiers, it->second.variants);
    grabs_.erase(it);
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned modifiers;
    std::vector<unsigned> variants;  // the lock states grabbed with it
  };

  // Shift and Control are fixed bits, while Alt and Super follow masks_. For example,
  // control+super with Super on Mod4 gives ControlMask | Mod4Mask.
  unsigned x_modifiers(unsigned ours) const {
    unsigned m = 0;
    if (ours & kShortcutShift) m |= ShiftMask;
    if (ours & kShortcutControl) m |= ControlMask;
    if (ours & kShortcutAlt) m |= masks_.alt;
    if (ours & kShortcutSuper) m |= masks_.super;
    return m;
  }

  // The lock states a press may come with.
  std::vector<unsigned> lock_variants() const {
    // Gives two variants, or four when NumLock is on, say, Mod2: {0, Lock, Mod2, Mod2|Lock}.
    std::vector<unsigned> v = {0, LockMask};
    if (masks_.num_lock) {
      v.push_back(masks_.num_lock);
      v.push_back(masks_.num_lock | LockMask);
    }
    return v;
  }

  void ungrab(KeyCode code, unsigned modifiers, const std::vector<unsigned>& variants) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned variant : variants) XUngrabKey(x_, code, modifiers | variant, root_);
    // Errors from ungrabbing are discarded.
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11ShortcutRegistrar*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // The locks never count; the other modifiers must match exactly, so a
    // modifier's own press (which the grab also brings here) matches nothing.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    // Control+Super pressed with CapsLock on comes as Lock|Control|Mod4 and is reduced to
    // Control|Mod4, so it matches the grab.
    const unsigned state = key.state & relevant & ~(LockMask | self->masks_.num_lock);
    std::optional<uint32_t> match;
    for (const auto& [id, grab] : self->grabs_)
      if (grab.keycode == key.keycode && grab.modifiers == state) match = id;
    if (event->type == KeyRelease) {
      // A release always clears the key, even when the modifiers no longer match, so that it
      // cannot stay marked as held.
      self->held_.erase(key.keycode);
      if (match) self->on_event_(*match, false);
    } else if (match) {
      // A repeat of a key still held is not another press.
      if (self->held_.insert(key.keycode).second) self->on_event_(*match, true);
    }
    // A matched event is removed, so GDK does not handle it as well.
    return match ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* x_;
  Window root_;
  std::function<void(uint32_t, bool)> on_event_;
  ModifierMasks masks_;
  std::map<uint32_t, Grab> grabs_;
  std::set<KeyCode> held_;  // grabbed keys pressed and not yet released
};

}  // namespace

Result<std::unique_ptr<shell::ShortcutRegistrar>> make_x11_shortcut_registrar(
    std::function<void(uint32_t id, bool pressed)> on_event) {
  GdkDisplay* display = gdk_display_get_default();
  // This fails when there is no default display or it is not an X11 display.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X display");
  return std::unique_ptr<shell::ShortcutRegistrar>(new X11ShortcutRegistrar(display, std::move(on_event)));
}

}  // namespace morvel::platform::gtk
