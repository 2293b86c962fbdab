/*
 * Maps each tray icon kind to its icon name; Idle and any kind without a case of its own get the
 * idle name.
 */
#include "shell/tray_icons.h"

namespace morvel::shell {

std::string tray_icon_name(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::Busy: return "morvel-tray-busy";
    case TrayIconKind::Listening: return "morvel-tray-listening";
    case TrayIconKind::Attention: return "morvel-tray-attention";
    default: return "morvel-tray-idle";
  }
}

}  // namespace morvel::shell
