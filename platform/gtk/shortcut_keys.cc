/*
 * Parses a shortcut text into modifier bits and one keysym, and packs that pair into a 32-bit
 * identifier and back. The text is cut at each "+" and each part is trimmed. Every part but the
 * last must name a modifier, looked up in upper case. The last part names the key: first by its
 * code name in upper case, then as a single printed character. The first part that fails stops the
 * parse with a reason that quotes the part as written.
 */
#include "platform/gtk/shortcut_keys.h"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace morvel::platform::gtk {
namespace {

// Only ASCII a to z change; any other byte is kept, including those of multi-byte UTF-8
// characters, so such text never matches a table name.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Names are upper case because lookups use the upper-cased part; every CmdOr and CommandOr alias
// gives the super bit, never the control bit.
const std::map<std::string, unsigned, std::less<>>& modifier_names() {
  static const std::map<std::string, unsigned, std::less<>> names = {
      {"ALT", kShortcutAlt},
      {"OPTION", kShortcutAlt},
      {"CTRL", kShortcutControl},
      {"CONTROL", kShortcutControl},
      {"SHIFT", kShortcutShift},
      {"SUPER", kShortcutSuper},
      {"CMD", kShortcutSuper},
      {"COMMAND", kShortcutSuper},
      {"CMDORCTRL", kShortcutSuper},
      {"CMDORCONTROL", kShortcutSuper},
      {"COMMANDORCTRL", kShortcutSuper},
      {"COMMANDORCONTROL", kShortcutSuper},
  };
  return names;
}

// Key code names, upper case, to the keysym of the key on a US keyboard.
const std::map<std::string, unsigned long, std::less<>>& key_names() {
  // Built once on the first call and never freed, so the table stays valid even during static
  // destruction.
  static const auto* names = [] {
    auto* m = new std::map<std::string, unsigned long, std::less<>>{
        {"SPACE", XK_space},         {"ENTER", XK_Return},          {"TAB", XK_Tab},
        {"ESCAPE", XK_Escape},       {"BACKSPACE", XK_BackSpace},   {"DELETE", XK_Delete},
        {"INSERT", XK_Insert},       {"HOME", XK_Home},             {"END", XK_End},
        {"PAGEUP", XK_Prior},        {"PAGEDOWN", XK_Next},         {"ARROWUP", XK_Up},
        {"ARROWDOWN", XK_Down},      {"ARROWLEFT", XK_Left},        {"ARROWRIGHT", XK_Right},
        {"MINUS", XK_minus},         {"EQUAL", XK_equal},           {"BRACKETLEFT", XK_bracketleft},
        {"BRACKETRIGHT", XK_bracketright}, {"BACKSLASH", XK_backslash}, {"SEMICOLON", XK_semicolon},
        {"QUOTE", XK_apostrophe},    {"BACKQUOTE", XK_grave},       {"COMMA", XK_comma},
        {"PERIOD", XK_period},       {"SLASH", XK_slash},           {"INTLBACKSLASH", XK_less},
        {"CAPSLOCK", XK_Caps_Lock},  {"PRINTSCREEN", XK_Print},     {"SCROLLLOCK", XK_Scroll_Lock},
        {"PAUSE", XK_Pause},         {"CONTEXTMENU", XK_Menu},      {"NUMLOCK", XK_Num_Lock},
        {"NUMPADADD", XK_KP_Add},    {"NUMPADSUBTRACT", XK_KP_Subtract}, {"NUMPADMULTIPLY", XK_KP_Multiply},
        {"NUMPADDIVIDE", XK_KP_Divide}, {"NUMPADDECIMAL", XK_KP_Decimal}, {"NUMPADENTER", XK_KP_Enter},
        {"NUMPADEQUAL", XK_KP_Equal},
    };
    // Filled by arithmetic on keysyms that keysymdef.h numbers consecutively: KEYB is XK_a + 1,
    // which is XK_b, the lower-case letter, and so for every letter.
    for (char c = 'A'; c <= 'Z'; ++c) (*m)[std::string("KEY") + c] = XK_a + (c - 'A');
    for (int d = 0; d <= 9; ++d) {
      (*m)["DIGIT" + std::to_string(d)] = XK_0 + d;
      (*m)["NUMPAD" + std::to_string(d)] = XK_KP_0 + d;
    }
    // F1 to F24 are filled the same way: F5 is XK_F1 + 4.
    for (int f = 1; f <= 24; ++f) (*m)["F" + std::to_string(f)] = XK_F1 + (f - 1);
    return m;
  }();
  return *names;
}

// A single character that is printed on its own key.
std::optional<unsigned long> character_key(std::string_view piece) {
  // Anything longer than one byte is not a character key here, so a multi-byte character is
  // rejected.
  if (piece.size() != 1) return std::nullopt;
  const char c = piece[0];
  if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
  // Upper- and lower-case letters give the same lower-case keysym, so "B" and "b" both give XK_b.
  if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
  if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  switch (c) {
    case '-': return XK_minus;
    case '=': return XK_equal;
    case '[': return XK_bracketleft;
    case ']': return XK_bracketright;
    case '\\': return XK_backslash;
    case ';': return XK_semicolon;
    case '\'': return XK_apostrophe;
    case '`': return XK_grave;
    case ',': return XK_comma;
    case '.': return XK_period;
    case '/': return XK_slash;
    default: return std::nullopt;
  }
}

}  // namespace

Result<ShortcutKeys> parse_shortcut_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits at every "+", so n plus signs always give n + 1 parts. "super+" gives "super" and an
  // empty part, and an empty text gives one empty part; both are rejected below.
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    pieces.push_back(trim_unicode_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ShortcutKeys keys;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) return fail("it has an empty part");
    const std::string upper = ascii_upper(piece);
    // Every part before the last must be a modifier; repeating one, as in "ALT+alt", only sets its
    // bit again.
    if (i + 1 < pieces.size()) {
      auto modifier = modifier_names().find(upper);
      if (modifier == modifier_names().end()) return fail(std::string(piece) + " is not a modifier key");
      keys.modifiers |= modifier->second;
      continue;
    }
    // Code names are tried before single characters and in upper case, so "f5" and "F5" both find
    // F5.
    if (auto key = key_names().find(upper); key != key_names().end()) {
      keys.keysym = key->second;
    } else if (auto c = character_key(piece)) {
      keys.keysym = *c;
    } else {
      return fail("no key is named " + std::string(piece));
    }
  }
  return keys;
}

// Example: control and super are 2 | 8 = 10, and XK_b is 0x62, so "control+super+KeyB" gives
// 0xA0062. The order of the modifiers in the text does not change the result.
uint32_t shortcut_id(const ShortcutKeys& keys) {
  // Every keysym of the table fits in 16 bits.
  return static_cast<uint32_t>(keys.modifiers) << 16 | static_cast<uint32_t>(keys.keysym & 0xFFFF);
}

// The inverse of shortcut_id for any keysym and any modifier bits below 0x10000.
ShortcutKeys shortcut_keys(uint32_t id) { return ShortcutKeys{id >> 16, id & 0xFFFF}; }

}  // namespace morvel::platform::gtk
