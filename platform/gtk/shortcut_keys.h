// Shortcut texts as the X registrar reads them: modifiers and one key joined
// by "+" ("control+super+KeyB", "super+shift+Space"). Modifiers go by their
// names and aliases (alt or option; ctrl or control; shift; super, cmd,
// command, cmdOrCtrl and the like); the key by its W3C UI Events `code`
// name ("KeyB", "Digit1", "F5", "Space"), compared in upper case, or as a
// single letter, digit or punctuation character.
//
//   MORVEL_TRY(ShortcutKeys keys, parse_shortcut_text("ctrl + super + b"));
//   uint32_t id = shortcut_id(keys);         // equal keys, equal ids
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace morvel::platform::gtk {

// Modifier bits of our own, turned into X modifier masks when grabbing.
enum ShortcutModifier : unsigned {
  kShortcutShift = 1,
  kShortcutControl = 2,
  kShortcutAlt = 4,
  kShortcutSuper = 8,
};

struct ShortcutKeys {
  unsigned modifiers = 0;  // ShortcutModifier bits
  unsigned long keysym = 0;

  bool operator==(const ShortcutKeys&) const = default;
};

Result<ShortcutKeys> parse_shortcut_text(std::string_view text);

// The identifier of a shortcut and back: the modifiers above the keysym.
uint32_t shortcut_id(const ShortcutKeys& keys);
ShortcutKeys shortcut_keys(uint32_t id);

}  // namespace morvel::platform::gtk
