/*
 * Lower-cases and upper-cases UTF-8 text and classifies code points through ICU. The case helpers
 * leave text unchanged on any ICU failure instead of reporting it.
 */
#include "voice/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <memory>

namespace morvel::voice {
namespace {

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapper mapper) {
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale ID asks ICU for the root locale. A map is opened and closed on each call.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // The first try gets 16 bytes of slack beyond the input's length.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = mapper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow, ICU reports the needed length. The buffer is resized to it and the mapping
      // runs once more.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // A second overflow also falls back to the original text.
  return std::string(text);
}

}  // namespace

std::string lower_text(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
std::string upper_text(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  // Decimal digits, letter numbers and other numbers all count as numeric, so "½" and
  // Roman-numeral characters pass.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

}  // namespace morvel::voice
