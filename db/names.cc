/*
 * Names are tidied and compared by Unicode rules rather than by bytes: runs of white space
 * collapse to single spaces, ends are trimmed, lengths count code points, and lower-casing uses
 * ICU's full case mapping. A SQLite function wraps that same lower-casing, so SQL comparisons
 * match what the C++ code produces. Each lower_case call opens its own case map.
 */
#include "db/names.h"

#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <memory>

#include "core/utf8.h"

namespace morvel::db {
namespace {

// Ill-formed bytes decode to U+FFFD, which is never white space.
bool white_at(std::string_view text, size_t i, size_t* next) {
  *next = i;
  // next_code_point moves *next past one code point, so the caller always advances, whether or not
  // that code point is white.
  return is_unicode_space(next_code_point(text, *next));
}

}  // namespace

std::string join_words(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    size_t next = 0;
    if (white_at(text, i, &next)) {
      gap = true;
    } else {
      // A space goes in only between two words, so leading and trailing runs leave none: "  a \t b
      // " gives "a b".
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::string_view trim_white(std::string_view text) { return trim_unicode_space(text); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++n;
  return n;
}

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // If no case map can be opened, the text comes back unchanged.
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing grows UTF-8 text by at most a factor of three (İ: 2 bytes to 3).
  std::string out(text.size() * 3 + 4, '\0');
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
  // When the first buffer is too small, ICU reports the needed length in len, and the mapping runs
  // again into exactly that size.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(len), '\0');
    len = ucasemap_utf8ToLower(map.get(), out.data(), len, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(len));
  return out;
}

int add_lower_case_function(sqlite3* db) {
  auto fold = [](sqlite3_context* ctx, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    // A null text pointer for a non-NULL value means SQLite ran out of memory.
    if (!text) return sqlite3_result_error_nomem(ctx);
    const std::string lowered = lower_case(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(args[0]))));
    // SQLITE_TRANSIENT makes SQLite copy the bytes before lowered is destroyed.
    sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  return sqlite3_create_function_v2(db, "lower_case", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, fold, nullptr, nullptr, nullptr);
}

}  // namespace morvel::db
