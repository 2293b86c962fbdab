// Shortcut texts as the X registrar reads them.
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/shortcut_keys.h"

namespace morvel::platform::gtk {
namespace {

// Each accepted text must parse to the expected modifier bits and keysym, and must come back
// unchanged through its identifier. The texts mix aliases, letter case, spaces and repeated
// modifiers.
TEST(ShortcutText, ModifiersAndKeysByTheirNames) {
  struct Case {
    const char* text;
    unsigned modifiers;
    unsigned long keysym;
  };
  const std::vector<Case> cases = {
      {"control+super+KeyB", kShortcutControl | kShortcutSuper, XK_b},
      {"super+shift+Space", kShortcutSuper | kShortcutShift, XK_space},
      {" Ctrl + CMD + keyb ", kShortcutControl | kShortcutSuper, XK_b},
      {"option+Digit1", kShortcutAlt, XK_1},
      {"ALT+alt+F5", kShortcutAlt, XK_F5},
      {"CommandOrControl+shift+b", kShortcutSuper | kShortcutShift, XK_b},
      {"cmdorctrl+B", kShortcutSuper, XK_b},
      {"ctrl+/", kShortcutControl, XK_slash},
      {"F24", 0, XK_F24},
      {"shift+ArrowUp", kShortcutShift, XK_Up},
      {"control+Numpad7", kShortcutControl, XK_KP_7},
      {"super+Quote", kShortcutSuper, XK_apostrophe},
  };
  for (const auto& c : cases) {
    auto keys = parse_shortcut_text(c.text);
    // ASSERT returns from the test at the first text that fails, so *keys is never read from an
    // error.
    ASSERT_TRUE(keys.has_value()) << c.text << ": " << keys.error().text();
    EXPECT_EQ(*keys, (ShortcutKeys{c.modifiers, c.keysym})) << c.text;
    EXPECT_EQ(shortcut_keys(shortcut_id(*keys)), *keys) << c.text;
  }
  // Equal shortcuts written differently share their identifier.
  EXPECT_EQ(shortcut_id(*parse_shortcut_text("control+super+KeyB")), shortcut_id(*parse_shortcut_text("super+ctrl+b")));
}

// Each rejected text must fail with exactly this reason, which quotes the part as written rather
// than upper-cased. "KeyB+control" fails because only the last part may be the key.
TEST(ShortcutText, TextsThatAreNotShortcuts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"super+", "it has an empty part"},
      {"", "it has an empty part"},
      {"control++KeyB", "it has an empty part"},
      {"hyper+KeyB", "hyper is not a modifier key"},
      {"KeyB+control", "KeyB is not a modifier key"},
      {"control+KeyBB", "no key is named KeyBB"},
      {"control+!", "no key is named !"},
      {"control+\xC3\xA9", "no key is named \xC3\xA9"},
  };
  // The reason is compared whole, so any change of wording in parse_shortcut_text must be made
  // here too.
  for (const auto& [text, reason] : cases) {
    auto keys = parse_shortcut_text(text);
    ASSERT_FALSE(keys.has_value()) << text;
    EXPECT_EQ(keys.error().text(), reason) << text;
  }
}

}  // namespace
}  // namespace morvel::platform::gtk
