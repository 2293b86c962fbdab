/*
 * Turns one sentence into a phoneme string. tokenize splits it into words, numbers and marks.
 * to_phonemes looks each word up through word_phonemes (the dictionary, then a known stem plus an
 * ending) and falls back to spelling its ASCII letters. Numbers go through number_words and are
 * looked up word by word. Marks are glued to the word before them.
 */
#include "speak/g2p.h"

#include <charconv>

#include "core/utf8.h"
#include "speak/text_case.h"

namespace morvel::speak {
namespace {

// Indexed by value, so kOnes[7] is "seven". kTens is indexed by the tens digit; its first two
// entries are empty because 1 to 19 come from kOnes.
constexpr std::string_view kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                      "five",    "six",     "seven",     "eight",    "nine",
                                      "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                      "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::string_view kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// Number groups below a trillion, largest first.
constexpr std::pair<uint64_t, std::string_view> kGroups[] = {
    {1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}};
constexpr uint64_t kTrillion = 1'000'000'000'000;

// Stress and length marks say nothing about the sound an ending follows.
constexpr std::u32string_view kNotSounds = U"ˈˌː";

// A comma after more digits than this ends the number instead of being skipped as a thousands
// separator.
constexpr std::size_t kMostSeparatedDigits = 15;

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_mark(char32_t c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }
bool is_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0x80 && is_alphabetic(c)); }

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) next_code_point(text, at);
  return count;
}

// The stem without its last character when its last two characters are the
// same letter ("stopp" gives "stop").
std::optional<std::string_view> undoubled(std::string_view stem) {
  // At least three code points are needed, so a two-letter stem such as "ss" is never shortened.
  if (code_points(stem) <= 2) return std::nullopt;
  const std::string_view rest = stem.substr(0, last_code_point_start(stem));
  const char32_t last = last_code_point(stem);
  if (!is_letter(last) || last_code_point(rest) != last) return std::nullopt;
  return rest;
}

// The first known of: the stem, the stem with "e", and the stem with a
// doubled last letter undone.
std::optional<std::string_view> known_stem(const Lexicon& lexicon, std::string_view stem) {
  // Tried in this order: "bak" from "baked" fails as written, then "bake" hits. "stopp" from
  // "stopped" fails twice before "stop" hits.
  if (auto hit = lexicon_lookup(lexicon, stem)) return hit;
  if (auto hit = lexicon_lookup(lexicon, std::string(stem) + "e")) return hit;
  if (auto shorter = undoubled(stem)) return lexicon_lookup(lexicon, *shorter);
  return std::nullopt;
}

void append_spaced(std::string& out, std::string_view phonemes) {
  if (phonemes.empty()) return;
  // No space is added after one that is already there, such as the space a mark leaves.
  if (!out.empty() && out.back() != ' ') out += ' ';
  out += phonemes;
}

// Lets a mark attach to the word before it: "Hello , world" gives "həlˈO," rather than "həlˈO ,".
void trim_trailing_space(std::string& out) {
  while (!out.empty() && is_unicode_space(last_code_point(out))) out.resize(last_code_point_start(out));
}

void append_number(uint64_t n, std::vector<std::string_view>& words) {
  // A count of a trillion or more is read as a number itself: 10^15 gives "one thousand" then
  // "trillion".
  if (n >= kTrillion) {
    append_number(n / kTrillion, words);
    words.push_back("trillion");
    n %= kTrillion;
  }
  // n is below a trillion here, so each quotient is below 1000: 1,234 gives "one" "thousand", then
  // 234 remains.
  for (const auto& [size, name] : kGroups) {
    if (n >= size) {
      say_under_thousand(static_cast<unsigned>(n / size), words);
      words.push_back(name);
      n %= size;
    }
  }
  // A remainder of 0 adds nothing, so 2,000 reads as just "two thousand".
  say_under_thousand(static_cast<unsigned>(n), words);
}

}  // namespace

// For 105, "one hundred" comes from n / 100 and "five" from r = 5. For 40, r % 10 is 0, so only
// "forty" is added.
void say_under_thousand(unsigned n, std::vector<std::string_view>& words) {
  if (n >= 100) {
    words.push_back(kOnes[n / 100]);
    words.push_back("hundred");
  }
  const unsigned r = n % 100;
  if (r >= 20) {
    words.push_back(kTens[r / 10]);
    if (r % 10 != 0) words.push_back(kOnes[r % 10]);
  } else if (r >= 1) {
    words.push_back(kOnes[r]);
  }
}

std::vector<std::string_view> number_words(uint64_t n) {
  if (n == 0) return {"zero"};
  std::vector<std::string_view> words;
  append_number(n, words);
  return words;
}

std::string plural_ending(std::string_view phonemes) {
  // The last sound, found by passing over stress and length marks, picks the ending: "bˈɑsː" ends
  // in s and gets "ᵻz".
  const char32_t last = last_code_point(phonemes, kNotSounds);
  std::string out(phonemes);
  if (one_of(last, U"szʃʒʤʧ"))
    out += "ᵻz";
  else if (one_of(last, U"fkptθ"))
    out += "s";
  else
    out += "z";
  return out;
}

std::string past_ending(std::string_view phonemes) {
  const char32_t last = last_code_point(phonemes, kNotSounds);
  std::string out(phonemes);
  if (last == 'd' || last == 't')
    out += "ᵻd";
  else if (one_of(last, U"fkpsθʃʧ"))
    out += "t";
  else
    out += "d";
  return out;
}

std::optional<std::string> word_phonemes(const Lexicon& lexicon, std::string_view word) {
  // The word as written is looked up first, before lower-casing, so entries such as "Paris" still
  // match.
  if (auto hit = lexicon_lookup(lexicon, word)) return std::string(*hit);
  const std::string lower = lower_case(word);
  const std::string_view w = lower;
  auto without = [&](std::size_t ending) { return w.substr(0, w.size() - ending); };
  // "'s" is checked before plain "s", which would otherwise try the stem "cat'". A stem that is
  // not found ends the search, with no other ending tried.
  if (w.ends_with("'s")) {
    if (auto stem = lexicon_lookup(lexicon, without(2))) return plural_ending(*stem);
    return std::nullopt;
  }
  // "boxes" first tries "boxe", then "box". The ending is chosen from the stem's last sound, not
  // from the written "es".
  if (w.ends_with("s")) {
    if (auto stem = lexicon_lookup(lexicon, without(1))) return plural_ending(*stem);
    if (w.ends_with("es"))
      if (auto stem = lexicon_lookup(lexicon, without(2))) return plural_ending(*stem);
    return std::nullopt;
  }
  if (w.ends_with("ed")) {
    if (auto stem = known_stem(lexicon, without(2))) return past_ending(*stem);
    return std::nullopt;
  }
  if (w.ends_with("ing")) {
    // "ing" is appended as it is, with no choice by the last sound.
    if (auto stem = known_stem(lexicon, without(3))) return std::string(*stem) + "ɪŋ";
    return std::nullopt;
  }
  return std::nullopt;
}

std::string spell_letters(const Lexicon& lexicon, std::string_view word) {
  std::string out;
  for (char c : word) {
    // Non-ASCII bytes are skipped one at a time, so "é" adds nothing.
    if (!is_ascii_letter(static_cast<unsigned char>(c))) continue;
    // A one-letter C string in upper case, since letters are looked up under capital keys.
    const char upper[] = {static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c), '\0'};
    if (auto hit = lexicon_lookup(lexicon, upper)) {
      if (!out.empty()) out += ' ';
      out += *hit;
    }
  }
  return out;
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    if (is_letter(c)) {
      std::size_t end = at;
      while (end < text.size()) {
        std::size_t next = end;
        const char32_t d = next_code_point(text, next);
        // Apostrophes inside a word are kept ("don't"); trailing ones are cut below, so "cats'"
        // becomes "cats".
        if (!is_letter(d) && d != '\'') break;
        end = next;
      }
      std::string_view word = text.substr(start, end - start);
      while (word.ends_with('\'')) word.remove_suffix(1);
      tokens.push_back({.kind = Token::Kind::Word, .word = std::string(word)});
      at = end;
    } else if (is_digit(c)) {
      std::string digits(1, static_cast<char>(c));
      while (at < text.size()) {
        if (is_digit(static_cast<unsigned char>(text[at]))) {
          digits += text[at++];
        } else if (text[at] == ',' && at + 1 < text.size() && is_digit(static_cast<unsigned char>(text[at + 1])) &&
                   digits.size() <= kMostSeparatedDigits) {
          ++at;
        } else {
          break;
        }
      }
      uint64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars fails for values beyond 64 bits. The digits then become a word, and
      // spell_letters finds no letters in it.
      if (ec == std::errc() && end == digits.data() + digits.size())
        tokens.push_back({.kind = Token::Kind::Number, .word = {}, .number = value});
      else
        tokens.push_back({.kind = Token::Kind::Word, .word = std::move(digits)});
    } else if (is_mark(c)) {
      // Any other character adds no token and only separates its neighbours.
      tokens.push_back({.kind = Token::Kind::Mark, .word = {}, .number = 0, .mark = static_cast<char>(c)});
    }
  }
  return tokens;
}

std::string to_phonemes(const Lexicon& lexicon, std::string_view sentence) {
  std::string out;
  for (const Token& token : tokenize(sentence)) {
    switch (token.kind) {
      case Token::Kind::Word: {
        std::optional<std::string> phonemes = word_phonemes(lexicon, token.word);
        // A word that neither the dictionary nor the endings know is spelled letter by letter.
        append_spaced(out, phonemes ? *phonemes : spell_letters(lexicon, token.word));
        break;
      }
      case Token::Kind::Number:
        // Number words are never spelled: one the dictionary lacks is left out.
        for (std::string_view name : number_words(token.number))
          if (auto phonemes = word_phonemes(lexicon, name)) append_spaced(out, *phonemes);
        break;
      case Token::Kind::Mark:
        trim_trailing_space(out);
        out += token.mark;
        out += ' ';
        break;
    }
  }
  // Removes the space left after a final mark, and any space at the start.
  return std::string(trim_unicode_space(out));
}

}  // namespace morvel::speak
