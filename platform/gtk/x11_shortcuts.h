// Global shortcuts on X11: each shortcut is a passive key grab on the root
// window, taken with its CapsLock and NumLock variants so the locks do not
// matter; presses come back through a GDK filter on the root window.
//
//   MORVEL_TRY(auto registrar, make_x11_shortcut_registrar(on_event));   // after gtk_init
//   MORVEL_TRY(uint32_t id, registrar->parse("control+super+KeyB"));
//   MORVEL_TRY_VOID(registrar->register_shortcut(id));   // "taken" when another program holds it
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "shell/ports.h"

namespace morvel::platform::gtk {

// Fails when the display is not an X display.
Result<std::unique_ptr<shell::ShortcutRegistrar>> make_x11_shortcut_registrar(
    std::function<void(uint32_t id, bool pressed)> on_event);

}  // namespace morvel::platform::gtk
