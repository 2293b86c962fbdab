/*
 * Maps one typed or spoken word to a packed RGB colour from a fixed table of 54 English colour
 * words. colour_from_word normalises the text, then tries the whole word and then forms with a
 * suffix cut off, each through a linear scan of the table, and returns the first hit or none.
 */
#include "scan/colour_words.h"

#include <array>
#include <string>

#include "core/utf8.h"

namespace morvel::scan {
namespace {

struct Row {
  std::string_view word;
  uint8_t r, g, b;
};

constexpr std::array<Row, 54> kColourWords{{
    {"black", 0, 0, 0},          {"charcoal", 54, 69, 79},    {"slate", 112, 128, 144},
    {"grey", 128, 128, 128},     {"gray", 128, 128, 128},     {"silver", 192, 192, 192},
    {"white", 255, 255, 255},    {"ivory", 255, 255, 240},    {"cream", 255, 253, 208},
    {"beige", 245, 245, 220},    {"tan", 210, 180, 140},      {"khaki", 195, 176, 145},
    {"brown", 139, 69, 19},      {"chocolate", 123, 63, 0},   {"sepia", 112, 66, 20},
    {"rust", 183, 65, 14},       {"bronze", 205, 127, 50},    {"copper", 184, 115, 51},
    {"maroon", 128, 0, 0},       {"burgundy", 128, 0, 32},    {"crimson", 220, 20, 60},
    {"scarlet", 255, 36, 0},     {"red", 255, 0, 0},          {"salmon", 250, 128, 114},
    {"coral", 255, 127, 80},     {"rose", 255, 0, 127},       {"pink", 255, 192, 203},
    {"peach", 255, 229, 180},    {"apricot", 251, 206, 177},  {"orange", 255, 165, 0},
    {"amber", 255, 191, 0},      {"gold", 255, 215, 0},       {"yellow", 255, 255, 0},
    {"lemon", 255, 247, 0},      {"olive", 128, 128, 0},      {"lime", 0, 255, 0},
    {"green", 0, 128, 0},        {"emerald", 80, 200, 120},   {"mint", 152, 255, 152},
    {"teal", 0, 128, 128},       {"turquoise", 64, 224, 208}, {"cyan", 0, 255, 255},
    {"aqua", 0, 255, 255},       {"azure", 0, 127, 255},      {"blue", 0, 0, 255},
    {"navy", 0, 0, 128},         {"indigo", 75, 0, 130},      {"violet", 238, 130, 238},
    {"purple", 128, 0, 128},     {"magenta", 255, 0, 255},    {"fuchsia", 255, 0, 255},
    {"lilac", 200, 162, 200},    {"lavender", 230, 230, 250}, {"plum", 142, 69, 133},
}};

std::optional<ColourWord> lookup(std::string_view word) {
  for (const Row& row : kColourWords) {
    // The returned view is the table's own spelling, held in static storage, so it outlives both
    // the caller's text and the local lower-cased copy.
    if (row.word == word) return ColourWord{row.word, pack_rgb(row.r, row.g, row.b)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ColourWord> colour_from_word(std::string_view text) {
  std::string word(trim_unicode_space(text));
  for (char& c : word) {
    // Only ASCII letters are lowered; any other byte, including multi-byte UTF-8, is left as it is
    // and matches no table word.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view w = word;

  if (auto found = lookup(w)) return found;
  // Example: "pinkish" becomes "pink". A bare "ish" leaves an empty word, which the table does not
  // hold.
  if (w.size() > 2 && w.ends_with("ish")) {
    if (auto found = lookup(w.substr(0, w.size() - 3))) return found;
  }
  // "greys" becomes "grey" and "bluey" becomes "blue".
  if (w.ends_with('s') || w.ends_with('y')) {
    if (auto found = lookup(w.substr(0, w.size() - 1))) return found;
  }
  // "reddish": the consonant doubles before "dish".
  if (w.size() > 3 && w.ends_with("dish")) {
    // "reddish" fails as "redd" in the "ish" step and is found here as "red".
    if (auto found = lookup(w.substr(0, w.size() - 4))) return found;
  }
  return std::nullopt;
}

}  // namespace morvel::scan
