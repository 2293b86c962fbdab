/*
 * Validates, decodes, re-encodes, trims and splits UTF-8 text. Every decoding path goes through
 * valid_sequence, which checks one sequence against the well-formed byte ranges and, on failure,
 * reports how many bytes to skip. is_valid_utf8, utf8_lossy, decode_utf8_at and everything built
 * on it step by that length, so they all agree on where one character ends. append_utf8 and
 * encode_utf8 go the other way.
 */
#include "core/utf8.h"

#include <cstdint>

namespace morvel {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes forming the maximal ill-formed subpart.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad, char32_t* out = nullptr) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  size_t need;
  // The allowed range of the second byte, narrowed for E0, ED, F0 and F4 to shut out overlong
  // forms, surrogates and values past U+10FFFF; the loop resets it to 80..BF for any later byte.
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and lone continuation bytes never start a sequence, so each is a one-byte
    // ill-formed part.
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of the text stops here; the bytes read so far form the
    // ill-formed part.
    if (i + k >= s.size()) break;
    uint8_t d = b(i + k);
    if (d < lo || d > hi) break;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
  }
  // k is the lead byte plus the continuation bytes accepted, so it is the ill-formed part's
  // length: for E2 82 z the loop stops at k=2, leaving z for the next step.
  if (k <= need) {
    bad = k;
    return 0;
  }
  if (out) *out = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid input is copied whole instead of being rebuilt one sequence at a time.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

Utf8Char decode_utf8_at(std::string_view text, size_t at) {
  size_t bad = 0;
  char32_t cp = 0;
  const size_t n = valid_sequence(text, at, bad, &cp);
  if (n == 0) return {U'\uFFFD', bad, false};
  return {cp, n, true};
}

char32_t next_code_point(std::string_view text, size_t& at) {
  const Utf8Char c = decode_utf8_at(text, at);
  at += c.length;
  return c.code_point;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  const auto byte = [&](char32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return;
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_leading_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Utf8Char c = decode_utf8_at(s, start);
    if (!c.valid || !is_unicode_space(c.code_point)) break;
    start += c.length;
  }
  return s.substr(start);
}

std::string_view trim_unicode_space(std::string_view text) {
  const std::string_view s = trim_leading_unicode_space(text);
  size_t end = s.size();
  while (end > 0) {
    size_t k = end - 1;
    while (k > 0 && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    const Utf8Char c = decode_utf8_at(s, k);
    // The decoded character must end exactly at `end`, or the bytes stepped over were not one
    // character. For a space followed by a lone 85, k lands on the space, which decodes with
    // length 1, not 2, so trimming stops.
    if (!c.valid || c.length != end - k || !is_unicode_space(c.code_point)) break;
    end = k;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  std::vector<std::string_view> words;
  size_t start = kNone;
  for (size_t at = 0; at < text.size();) {
    const size_t here = at;
    // Ill-formed bytes decode as U+FFFD, which is not space, so they stay inside words.
    const bool space = is_unicode_space(next_code_point(text, at));
    if (space && start != kNone) {
      words.push_back(text.substr(start, here - start));
      start = kNone;
    } else if (!space && start == kNone) {
      start = here;
    }
  }
  if (start != kNone) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace morvel
