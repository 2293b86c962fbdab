/*
 * Cleans a raw transcript in a fixed order. Repeated words collapse before repeated letters. Then
 * comes the starred check, then bracket stripping, with angle and square brackets before
 * parentheses. Then music notes are removed, the words are rejoined, text with no letter or digit
 * is rejected, and trailing punctuation is trimmed. Word comparisons and letter tests go through
 * the ICU-backed helpers in unicode.
 */
#include "voice/text.h"

#include <vector>

#include "core/utf8.h"
#include "voice/unicode.h"

namespace morvel::voice {
namespace {

constexpr std::string_view kPunctuation = "!,.:;?";

// Keeps only letters, digits and apostrophes of the lower-cased word. A word of punctuation alone
// gets an empty key.
std::string word_key(std::string_view word) {
  std::string key;
  for (char32_t c : decode_utf8(lower_text(word)))
    if (is_alphanumeric(c) || c == U'\'') append_utf8(key, c);
  return key;
}

bool is_starred(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // It needs at least two bytes, so a lone "*" is not starred.
  return t.size() >= 2 && t.front() == '*' && t.back() == '*';
}

std::string remove_music_notes(std::string_view text) {
  std::u32string kept;
  for (char32_t c : decode_utf8(text))
    if (c < U'\u2669' || c > U'\u266C') kept.push_back(c);
  return encode_utf8(kept);
}

bool has_alphanumeric(std::string_view text) {
  for (char32_t c : decode_utf8(text))
    if (is_alphanumeric(c)) return true;
  return false;
}

}  // namespace

std::string collapse_repeated_words(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  const std::size_t count = words.size();
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::string_view w : words) keys.push_back(word_key(w));
  std::vector<bool> kept(count, true);

  // Passes go from phrase length m = 1 to 24, and each needs k copies in a row: 4 for m = 1, 3 for
  // 2 to 5, and 2 for 6 to 24. A start already dropped by an earlier pass is skipped.
  for (std::size_t m = 1; m <= 24; ++m) {
    const std::size_t k = m == 1 ? 4 : m <= 5 ? 3 : 2;
    if (k * m > count) continue;
    std::size_t i = 0;
    while (i + k * m <= count) {
      if (!kept[i]) {
        ++i;
        continue;
      }
      auto copy_at = [&](std::size_t r) {
        for (std::size_t j = 0; j < m; ++j)
          if (keys[i + j].empty() || keys[i + j] != keys[i + r * m + j]) return false;
        return true;
      };
      std::size_t r = 1;
      while ((r + 1) * m + i <= count && copy_at(r)) ++r;
      if (r >= k) {
        for (std::size_t x = i + m; x < i + r * m; ++x) kept[x] = false;
        i += r * m;
      } else {
        ++i;
      }
    }
  }

  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!kept[i]) continue;
    if (!out.empty()) out += ' ';
    out.append(words[i]);
  }
  return out;
}

std::string collapse_repeated_letters(std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  const std::u32string lowered = decode_utf8(lower_text(text));
  // If lower-casing changes the character count, indices into chars and lowered would no longer
  // line up, so the text is returned as it is.
  if (chars.size() != lowered.size()) return std::string(text);
  const std::size_t n = chars.size();
  const std::u32string_view low(lowered);
  std::u32string out;
  std::size_t i = 0;
  while (i < n) {
    bool collapsed = false;
    // The smallest unit with six or more copies wins. In "nooooooo", u = 1 finds seven "o", which
    // are kept once in their original case.
    for (std::size_t u = 1; u <= 6 && i + 6 * u <= n; ++u) {
      const std::u32string_view unit = low.substr(i, u);
      std::size_t r = 1;
      while (i + (r + 1) * u <= n && low.substr(i + r * u, u) == unit) ++r;
      if (r < 6) continue;
      bool letter = false;
      for (std::size_t j = i; j < i + u; ++j) letter = letter || is_alphabetic(chars[j]);
      // A unit with no letter is kept in full, so "!!!!!!!" survives here.
      if (!letter) continue;
      out.append(chars, i, u);
      i += u * r;
      collapsed = true;
      break;
    }
    if (!collapsed) out.push_back(chars[i++]);
  }
  return encode_utf8(out);
}

std::string strip_delimited(std::string_view text, std::string_view opening, std::string_view closing) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const std::size_t open = rest.find_first_of(opening);
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    const std::size_t close = rest.find_first_of(closing, open + 1);
    if (close == std::string_view::npos) {
      // An unclosed opening character is kept, and the scan goes on after it, so a later pair is
      // still removed.
      out.append(rest.substr(0, open + 1));
      rest.remove_prefix(open + 1);
    } else {
      out.append(rest.substr(0, open));
      out += ' ';
      rest.remove_prefix(close + 1);
    }
  }
}

std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    // A word that begins with one of "!,.:;?" joins the word before it with no space.
    if (!out.empty() && kPunctuation.find(word.front()) == std::string_view::npos) out += ' ';
    out.append(word);
  }
  return out;
}

std::string clean_transcript(std::string_view text) {
  std::string s = collapse_repeated_letters(collapse_repeated_words(text));
  if (is_starred(s)) return {};
  s = strip_delimited(strip_delimited(s, "[<", "]>"), "(", ")");
  s = join_words(remove_music_notes(s));
  if (!has_alphanumeric(s)) return {};
  while (!s.empty() && kPunctuation.find(s.back()) != std::string::npos) s.pop_back();
  return std::string(trim_unicode_space(s));
}

}  // namespace morvel::voice
