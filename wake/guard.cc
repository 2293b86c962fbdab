/*
 * Decides whether a transcript holds a wake phrase by comparing sounds, not spellings. sound_form
 * turns each word of ASCII letters into sound symbols using letter and letter-pair rules,
 * join_forms links words with '|', and sound_distance scores how cheaply a whole target form is
 * found inside a heard form, with gap and change as weights. make_phrase_guard builds per phrase
 * the target forms, enrolled spelling forms and a word budget; guard_accepts cuts the transcript
 * to that budget after leading greetings and compares. match_heard_phrase tries the hit's own
 * guard before the others, and "hey tamwy" is decided word by word by tamwy_said.
 */
#include "wake/guard.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "voice/unicode.h"
#include "wake/phrases.h"

namespace morvel::wake {
namespace {

using namespace std::string_view_literals;

// Exact, lower-case matches only; drop_greetings strips a leading run of these before any sound
// comparison.
constexpr std::array kGreetings = {"a"sv, "hi"sv, "he"sv, "ok"sv, "eh"sv, "hey"sv, "hay"sv, "hei"sv, "okay"sv};

// "hey tamwy": the spoken form of two initials, a first "t" and a second
// "y" (whose name sounds like its last syllable, "wy"). Besides the word
// itself and anything one letter away from it, these are the ways a
// transcriber writes what it heard.
constexpr std::array kTamwySpellings = {
    "t"sv,       // the first initial alone
    "ty"sv,      // the two initials run together
    "tt"sv,      // the first initial doubled
    "tee"sv,     // the name of the first initial
    "tys"sv,     // the initials run together, with s
    "titi"sv,    // the first initial's name twice, written short
    "tammy"sv,   // near spellings of the whole word
    "tawny"sv,
    "tamwee"sv,
    "tamwys"sv,  // the whole word with s
};
// Greetings passed over before the word that decides for "hey tamwy".
constexpr std::array kTamwyGreetings = {"a"sv, "hi"sv, "he"sv, "hey"sv, "pay"sv, "happy"sv};

// Sounds that gap and change treat as vowels; the single upper-case letters are listed, so they
// count as vowels too.
constexpr std::u32string_view kVowels = U"AIOWYəɪiɛæɑɔʊuʌɜɐɚaeo";

bool is_vowel_sound(char32_t c) { return kVowels.find(c) != std::u32string_view::npos; }
bool is_vowel_letter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Indexed by letter minus 'a'; sound_form uses these to spell out short words without vowels, so
// "tv" becomes "ti" + "vi".
constexpr std::array<std::u32string_view, 26> kLetterNames = {
    U"A", U"bi", U"si", U"di", U"i", U"ɛf", U"ʤi", U"Aʧ", U"I", U"ʤA", U"kA", U"ɛl", U"ɛm",
    U"ɛn", U"O", U"pi", U"kju", U"ɑɹ", U"ɛs", U"ti", U"ju", U"vi", U"dʌbəlju", U"ɛks", U"wI", U"zi"};

struct Group {
  std::string_view letters;
  std::u32string_view sound;
};
// Tried in this order at each position, before any single letter; an earlier match wins, so no
// later pair is looked at.
constexpr std::array<Group, 21> kPairs = {{{"ch", U"ʧ"}, {"sh", U"ʃ"}, {"th", U"θ"}, {"ph", U"f"}, {"ck", U"k"},
                                           {"qu", U"kw"}, {"ee", U"i"}, {"ea", U"i"}, {"ie", U"i"}, {"oo", U"u"},
                                           {"ou", U"W"}, {"ow", U"O"}, {"oa", U"O"}, {"ai", U"A"}, {"ay", U"A"},
                                           {"ey", U"A"}, {"ei", U"A"}, {"oi", U"Y"}, {"oy", U"Y"}, {"ng", U"ŋ"},
                                           {"gh", U"ɡ"}}};

// The next letter softens c before e, i or y ("city" starts with s); y is j only at the start
// ("yes") and i elsewhere; q gives nothing, its sound coming from the "qu" pair when u follows.
std::u32string_view letter_sound(const std::string& w, std::size_t i) {
  const char c = w[i];
  const char next = i + 1 < w.size() ? w[i + 1] : '\0';
  switch (c) {
    case 'a': return U"ɑ";
    case 'c': return next == 'e' || next == 'i' || next == 'y' ? U"s" : U"k";
    case 'e': return U"ɛ";
    case 'g': return U"ɡ";
    case 'i': return U"ɪ";
    case 'j': return U"ʤ";
    case 'o': return U"O";
    case 'q': return U"";
    case 'r': return U"ɹ";
    case 'x': return U"ks";
    case 'y': return i == 0 ? U"j" : U"i";
    default: break;
  }
  // Between this list and the switch every letter a to z has a case, so only q yields an empty
  // sound.
  static const std::u32string_view kSame = U"bdfhklmnpstuvwz";
  const std::size_t at = kSame.find(static_cast<char32_t>(c));
  return at == std::u32string_view::npos ? U"" : kSame.substr(at, 1);
}

// Cost of leaving a sound out of either form. Vowels, h, ɹ and the '|' word separator are cheap,
// so a dropped vowel or a split word costs less than a missing consonant at 0.8.
float gap(char32_t x) {
  if (is_vowel_sound(x)) return 0.4f;
  switch (x) {
    case U'h': return 0.3f;
    case U'ɹ': return 0.4f;
    case U'|': return 0.35f;
    default: return 0.8f;
  }
}

bool in_set(std::u32string_view set, char32_t x, char32_t y) {
  return set.find(x) != std::u32string_view::npos && set.find(y) != std::u32string_view::npos;
}

// Cost of heard y standing for x. Worked: b for p is 0.3, b for m is 0.6, and b for k is 1.0;
// sound_distance then prefers dropping b at 0.8.
float change(char32_t x, char32_t y) {
  if (x == y) return 0.0f;
  if (is_vowel_sound(x)) return is_vowel_sound(y) ? 0.2f : 1.2f;
  if (x == U'|' || y == U'|' || is_vowel_sound(y)) return 1.2f;
  for (std::u32string_view pair : {U"bp"sv, U"fv"sv, U"dtɾ"sv, U"sz"sv, U"kɡ"sv, U"ʃʒʤʧ"sv, U"ðθ"sv})
    if (in_set(pair, x, y)) return 0.3f;
  for (std::u32string_view group : {U"bfmpvw"sv, U"dlnstzɾ"sv, U"kɡŋ"sv})
    if (in_set(group, x, y)) return 0.6f;
  return 1.0f;
}

// k larger than words.size() is cut to the words present; the '|' separators make word boundaries
// in target and heard forms match each other at no cost.
std::u32string join_forms(const std::vector<std::string>& words, std::size_t k) {
  std::u32string out;
  for (std::size_t i = 0; i < k && i < words.size(); ++i) {
    if (i) out += U'|';
    out += sound_form(words[i]);
  }
  return out;
}

// Infinity when forms is empty, so a guard with no spelling forms can never accept by spelling.
float min_distance(const std::vector<std::u32string>& forms, std::u32string_view heard) {
  float best = std::numeric_limits<float>::infinity();
  for (const std::u32string& f : forms) best = std::min(best, sound_distance(f, heard));
  return best;
}

// One-row edit distance: diagonal holds the previous row's value at j-1 before it is overwritten.
// "tamwi" against "tamwy" gives 1.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The "hey tamwy" rule: the first word among the first three that is no
// greeting decides, when there is one and it is the word or a known
// spelling of it.
bool tamwy_said(std::string_view transcript) {
  const std::vector<std::string> words = split_letter_words(transcript);
  for (std::size_t i = 0; i < std::min<std::size_t>(3, words.size()); ++i) {
    const std::string& w = words[i];
    // A greeting is skipped only within the first three words, so "hey hi a tamwy" runs out and is
    // refused.
    if (std::find(kTamwyGreetings.begin(), kTamwyGreetings.end(), w) != kTamwyGreetings.end()) continue;
    // "tamwi" is one edit away and accepted; "tamwees" is farther and not listed, so "pay tamwees"
    // is refused.
    return w == "tamwy" || std::find(kTamwySpellings.begin(), kTamwySpellings.end(), w) != kTamwySpellings.end() ||
           levenshtein(w, "tamwy") <= 1;
  }
  return false;
}

}  // namespace

bool is_greeting(std::string_view word) {
  return std::find(kGreetings.begin(), kGreetings.end(), word) != kGreetings.end();
}

// Any code point outside a to z after lower-casing ends a word, so "café" gives "caf" and "it's"
// gives "it" and "s".
std::vector<std::string> split_letter_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : voice::decode_utf8(voice::lower_text(text))) {
    if (c >= U'a' && c <= U'z') {
      word += static_cast<char>(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Only the leading run of greetings goes; a greeting after the first other word stays, as "show
// hey" in the tests.
std::vector<std::string> drop_greetings(std::string_view text, std::optional<std::size_t> n) {
  std::vector<std::string> words = split_letter_words(text);
  const auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) { return !is_greeting(w); });
  words.erase(words.begin(), first);
  if (n && words.size() > *n) words.resize(*n);
  return words;
}

// Keeps only ASCII letters, lower-cased by setting bit 0x20. Worked: "make" has four letters
// ending in e after k, so the e goes and "mak" gives m, ɑ, k.
std::u32string sound_form(std::string_view word) {
  std::string w;
  for (char c : word)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) w += static_cast<char>(c | 0x20);
  if (w.empty()) return {};
  // Up to three letters with no vowel or y are read by letter name: "nvm" gives ɛn, vi, ɛm.
  if (w.size() <= 3 && w.find_first_of("aeiouy") == std::string::npos) {
    std::u32string names;
    for (char c : w) names += kLetterNames[static_cast<std::size_t>(c - 'a')];
    return names;
  }
  // Shorter words keep the final e, so "the" gives θɛ.
  if (w.size() >= 4 && w.back() == 'e' && !is_vowel_letter(w[w.size() - 2])) w.pop_back();
  std::u32string out;
  for (std::size_t i = 0; i < w.size();) {
    // Checked before the pairs so "watch" gives ʧ, not t followed by the "ch" pair.
    if (w.compare(i, 3, "tch") == 0) {
      out += U'ʧ';
      i += 3;
      continue;
    }
    auto pair = std::find_if(kPairs.begin(), kPairs.end(), [&](const Group& g) { return w.compare(i, 2, g.letters) == 0; });
    if (pair != kPairs.end()) {
      out += pair->sound;
      i += 2;
      continue;
    }
    out += letter_sound(w, i);
    // A doubled consonant sounds once.
    i += i + 1 < w.size() && w[i + 1] == w[i] && !is_vowel_letter(w[i]) ? 2 : 1;
  }
  return out;
}

// Free ends in b: the zero first row lets the match start anywhere in b, and the minimum over the
// last row lets it end anywhere, while each sound of a is matched or paid for with gap. So "ab" in
// "b" costs 0.4, "b" in "ab" costs 0, and an empty a costs 0.
float sound_distance(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return 0.0f;
  std::vector<float> previous(b.size() + 1, 0.0f), current(b.size() + 1);
  for (char32_t x : a) {
    // Column zero means every sound of a so far was dropped, so it grows by gap(x) per row.
    current[0] = previous[0] + gap(x);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const char32_t y = b[j - 1];
      current[j] = std::min({previous[j] + gap(x), current[j - 1] + gap(y), previous[j - 1] + change(x, y)});
    }
    std::swap(previous, current);
  }
  return *std::min_element(previous.begin(), previous.end());
}

std::u32string heard_sound_form(std::string_view text, std::size_t budget) {
  const std::vector<std::string> words = drop_greetings(text, budget);
  return join_forms(words, words.size());
}

float guard_window_distance(const std::vector<std::string>& words, std::size_t k, const PhraseGuard& guard) {
  const std::u32string joined = join_forms(words, k);
  return std::min(min_distance(guard.targets, joined), min_distance(guard.spelling_forms, joined));
}

// "hey computer" gets target "kOmputɛɹ" and budget 2, one word more than its non-greeting words; a
// phrase of greetings only gets an empty target and budget 1. Spellings go through the same
// greeting drop and budget as a transcript, and any with no letters left is skipped.
PhraseGuard make_phrase_guard(std::string_view phrase, const std::vector<std::string>& spellings) {
  PhraseGuard guard;
  guard.phrase = std::string(phrase);
  if (phrase == kHeyMorvel) {
    guard.targets = {U"mOɹvɛl", U"məɹvɛl"};
    guard.word_budget = 3;
  } else if (phrase == kHeyTamwy) {
    guard.targets = {U"tɑmwi"};
    guard.word_budget = 2;
  } else {
    const std::vector<std::string> rest = drop_greetings(phrase);
    guard.targets = {join_forms(rest, rest.size())};
    guard.word_budget = rest.size() + 1;
  }
  for (const std::string& spelling : spellings) {
    std::u32string form = heard_sound_form(spelling, guard.word_budget);
    if (!form.empty()) guard.spelling_forms.push_back(std::move(form));
  }
  return guard;
}

// For "hey tamwy" the targets never decide. Otherwise a spelling within 0.4 or a target within the
// limit accepts; the limit is 0.5 for "hey morvel", else target sounds times about one twelfth, so
// "kOmputɛɹ" with 8 sounds allows about 0.67. An empty target gives distance 0 at limit 0 and
// accepts anything.
GuardResult guard_accepts(const PhraseGuard& guard, std::string_view transcript) {
  const std::u32string heard = heard_sound_form(transcript, guard.word_budget);
  const float by_spelling = min_distance(guard.spelling_forms, heard);
  if (guard.phrase == kHeyTamwy) {
    if (tamwy_said(transcript)) return {0.0f, true};
    return {by_spelling, by_spelling <= 0.4f};
  }
  const float by_target = min_distance(guard.targets, heard);
  const float limit = guard.phrase == kHeyMorvel
                          ? 0.5f
                          : static_cast<float>(guard.targets.empty() ? 0 : guard.targets.front().size()) * 0.083333336f;
  return {std::min(by_target, by_spelling), by_spelling <= 0.4f || by_target <= limit};
}

HeardPhrase match_heard_phrase(const std::vector<PhraseGuard>& guards, std::string_view hit_phrase,
                               std::string_view transcript) {
  // A hit phrase with no guard in the list is judged by a fresh guard with no spellings.
  auto own = std::find_if(guards.begin(), guards.end(), [&](const PhraseGuard& g) { return g.phrase == hit_phrase; });
  const GuardResult mine = own != guards.end() ? guard_accepts(*own, transcript)
                                               : guard_accepts(make_phrase_guard(hit_phrase, {}), transcript);
  if (mine.accepted) return {mine.distance, true, std::string(hit_phrase)};
  std::optional<HeardPhrase> best;
  for (const PhraseGuard& g : guards) {
    if (g.phrase == hit_phrase) continue;
    const GuardResult other = guard_accepts(g, transcript);
    // Other guards count only when they accept; the strict less-than keeps the earlier guard on a
    // tie.
    if (other.accepted && (!best || other.distance < best->distance)) best = HeardPhrase{other.distance, true, g.phrase};
  }
  if (best) return *best;
  return {mine.distance, false, std::string(hit_phrase)};
}

}  // namespace morvel::wake
