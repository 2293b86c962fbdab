// The four tray pictures, compiled into the program: 44 × 44 pixels, 8-bit
// RGBA PNG, black shapes with soft edges on a transparent background.
#pragma once

#include <span>
#include <string>

#include "shell/ports.h"

namespace morvel::shell {

// The PNG bytes of the picture for `kind`.
std::span<const unsigned char> tray_icon_png(TrayIconKind kind);

// The icon's name, also its file name without ".png" where it is written out.
std::string tray_icon_name(TrayIconKind kind);

}  // namespace morvel::shell
