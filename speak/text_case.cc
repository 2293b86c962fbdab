/*
 * Wraps ICU's UTF-8 case mapping in the root locale, with an ASCII fast path for lower-casing.
 * ICU's UTF-8 macros are used to find code points at the end of a text. One process-wide UCaseMap
 * is made on first use and shared by every mapping call.
 */
#include "speak/text_case.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/fault.h"
#include "core/utf8.h"

namespace morvel::speak {
namespace {

const UCaseMap* root_case_map() {
  // The static initialiser runs once, even with several threads; failing to make the map faults.
  static const UCaseMap* map = [] {
    UErrorCode error = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &error);
    if (U_FAILURE(error)) fault("the Unicode case map could not be made");
    return m;
  }();
  return map;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(CaseFunction function, std::string_view text) {
  // The first guess leaves 8 bytes of room; on overflow ICU returns the length it needs, and the
  // loop resizes and retries.
  std::string out(text.size() + 8, '\0');
  for (;;) {
    UErrorCode error = U_ZERO_ERROR;
    const int32_t length = function(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                    static_cast<int32_t>(text.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // An ill-formed text keeps its case rather than losing its letters.
    if (U_FAILURE(error)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lower_case(std::string_view text) {
  // Most words are ASCII, and looked up a few times each.
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(ucasemap_utf8ToLower, text);
}

std::string capitalised(std::string_view lower) {
  if (lower.empty()) return {};
  // A first byte below 0x80 is an ASCII character; only a to z change, so "1st" stays as it is.
  if (static_cast<unsigned char>(lower[0]) < 0x80) {
    std::string out(lower);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  std::size_t first = 0;
  // `first` ends past the first code point: for "ßa" it is 2, giving "SS" + "a" = "SSa".
  next_code_point(lower, first);
  return map_case(ucasemap_utf8ToUpper, lower.substr(0, first)) + std::string(lower.substr(first));
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

std::size_t last_code_point_start(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(text.size());
  // Moves i back to where the last code point starts, by ICU's rules for ill-formed bytes.
  if (i > 0) U8_BACK_1(bytes, 0, i);
  return static_cast<std::size_t>(i);
}

char32_t last_code_point(std::string_view text, std::u32string_view skipped) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(text.size());
  while (i > 0) {
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    // Ill-formed bytes read as U+FFFD, which `skipped` may also hold.
    const char32_t code = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    if (skipped.find(code) == std::u32string_view::npos) return code;
  }
  // Reached for an empty text, or when every code point is in `skipped`.
  return 0;
}

}  // namespace morvel::speak
