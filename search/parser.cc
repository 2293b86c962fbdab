/*
 * Reads a search text in stages. The text is split at white space, and each word is normalised
 * (surrounding ASCII punctuation stripped, ASCII lowered). The first people phrase is found, then
 * up to two overlapping date phrases, both recording the positions they consume in one shared
 * `removed` vector. People are matched first so their words are blanked before date matching.
 * Typed and normalised words share positions, so every word not removed is appended as typed to
 * the free text. The first free word that names a colour, by the colour-word table or as a hex
 * code, sets the colour.
 */
#include "search/parser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/utf8.h"
#include "scan/colour_words.h"
#include "search/dates.h"

namespace morvel::search {
namespace {

// The word without the punctuation people put around words, ASCII letters
// lowered: what people and date phrases are recognised on.
std::string normalised(std::string_view word) {
  // Only these ASCII marks are stripped: 'paris,' gives 'paris', and a word made only of them
  // gives an empty string.
  constexpr std::string_view kAround = "!\"',.:;?";
  size_t from = word.find_first_not_of(kAround);
  if (from == std::string_view::npos) return {};
  size_t to = word.find_last_not_of(kAround);
  return ascii_lower(word.substr(from, to - from + 1));
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// 'three', '3' or '+3': a number of people from 1 to 20.
std::optional<uint32_t> people_count(std::string_view word) {
  // A word from 'one' to 'twelve' maps to its index plus one. Digits may reach 20.
  static constexpr std::array<std::string_view, 12> kNumbers = {"one",   "two",   "three", "four", "five",   "six",
                                                                "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
  for (size_t i = 0; i < kNumbers.size(); ++i)
    if (word == kNumbers[i]) return static_cast<uint32_t>(i + 1);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint32_t v = 0;
  // The value is checked after every digit, so it never exceeds 20 and cannot overflow: '025'
  // fails at 25. '0' fails the lower bound, and a lone '+' leaves nothing.
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 20) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return v;
}

struct PeoplePhrase {
  uint32_t count = 0;
  std::vector<size_t> removed;
};

// The first people phrase: 'no people', 'without anyone', 'nobody', '3 people'.
std::optional<PeoplePhrase> people_phrase(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view();
    // 'no one' and 'without faces' both ask for zero people and consume both words.
    if (one_of(word, {"no", "without"}) &&
        one_of(next, {"one", "faces", "people", "person", "anyone", "persons", "anybody"})) {
      return PeoplePhrase{0, {i, i + 1}};
    }
    if (word == "nobody") return PeoplePhrase{0, {i}};
    // '3 people' consumes only '3'. A number not followed by a people word is no phrase.
    if (one_of(next, {"faces", "people", "person", "persons"})) {
      // The people word itself stays a free word.
      if (auto n = people_count(word)) return PeoplePhrase{*n, {i}};
    }
  }
  return std::nullopt;
}

struct DateScan {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  std::optional<int32_t> year;
  std::vector<uint32_t> months;
  std::string when;
  std::vector<size_t> kept;  // positions of the words the phrases kept as free words
};

// At most two date phrases; the second must overlap the first.
DateScan scan_dates(std::vector<std::string> words, std::vector<bool>& removed, Date today, bool southern) {
  // Words of the people phrase match nothing.
  for (size_t i = 0; i < words.size(); ++i)
    if (removed[i]) words[i].clear();
  // `words` is a copy, so blanking the people words here leaves the caller's words untouched.
  DateScan acc;
  size_t s = 0;
  for (int pass = 0; pass < 2 && s < words.size(); ++pass) {
    // Each pass searches from the end of the previous phrase and tries every start position in
    // turn until one matches.
    std::span<const std::string> rest(words.begin() + static_cast<ptrdiff_t>(s), words.end());
    std::optional<DatePhrase> phrase;
    for (size_t p = 0; p < rest.size() && !phrase; ++p) phrase = match_date_phrase(rest, p, today, southern);
    if (!phrase) break;
    size_t start = s + phrase->start;
    const size_t end = s + phrase->end;
    std::vector<size_t> kept;
    // Phrase positions are relative to `rest`, so they are shifted by s to index the whole query.
    for (size_t k : phrase->kept) kept.push_back(s + k);
    // 'in 2019', 'taken during summer': one linking word before the phrase joins it.
    if (start > 0 && !removed[start - 1] && one_of(words[start - 1], {"in", "on", "of", "from", "taken", "during"})) {
      --start;
    }

    auto from = acc.from;
    auto to = acc.to;
    // The ranges are intersected: the later start and the earlier end win. If a second phrase's
    // range ends before the first begins, the intersection is empty and the loop stops.
    if (phrase->captured_from) from = from ? std::max(*from, *phrase->captured_from) : *phrase->captured_from;
    if (phrase->captured_to) to = to ? std::min(*to, *phrase->captured_to) : *phrase->captured_to;
    // A second phrase that does not overlap the first stays free words.
    if (from && to && *to < *from) break;
    acc.from = from;
    acc.to = to;
    // Months and year come from the first phrase that gives them, while the 'when' texts of both
    // phrases are joined with a space.
    if (acc.months.empty()) acc.months = phrase->months;
    if (!acc.year) acc.year = phrase->year;
    acc.when = acc.when.empty() ? phrase->when : acc.when + " " + phrase->when;
    // A moved-back linking word is removed with the phrase, and the season and month words the
    // phrase kept stay free.
    for (size_t i = start; i < end; ++i)
      if (std::find(kept.begin(), kept.end(), i) == kept.end()) removed[i] = true;
    acc.kept.insert(acc.kept.end(), kept.begin(), kept.end());
    s = end;
  }
  return acc;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// '#f80', '#FF8800' or 'c0ffee'. Six digits without '#' need a decimal
// digit among them, so words like 'decade' or 'facade' are no colours.
std::optional<scan::PackedRgb> hex_colour(std::string_view word) {
  const bool hash = word.starts_with('#');
  std::string_view digits = hash ? word.substr(1) : word;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  if (hash && digits.size() == 3) {
    // Three digits double up, each times 17: '#f80' gives 255, 136 and 0.
    return scan::pack_rgb(static_cast<uint8_t>(hex_value(digits[0]) * 17),
                          static_cast<uint8_t>(hex_value(digits[1]) * 17),
                          static_cast<uint8_t>(hex_value(digits[2]) * 17));
  }
  if (digits.size() != 6) return std::nullopt;
  // 'decade' consists of six hex letters and no decimal digit, so it is rejected here, while
  // '#decade' is accepted.
  if (!hash && std::none_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto pair = [&](size_t i) { return static_cast<uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])); };
  return scan::pack_rgb(pair(0), pair(2), pair(4));
}

std::optional<QueryColour> colour_of(std::string_view typed) {
  // The colour-word table is tried before the hex forms.
  if (auto named = scan::colour_from_word(typed)) return QueryColour{std::string(named->word), false, named->rgb};
  if (auto rgb = hex_colour(typed)) return QueryColour{std::string(typed), true, *rgb};
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  const std::vector<std::string_view> words = split_unicode_words(text);
  return {words.begin(), words.end()};
}

std::string_view trim_punctuation(std::string_view word) {
  // Byte offsets of the first character that is no punctuation and of the
  // end of the last; an ill-formed byte counts as no punctuation.
  size_t from = word.size(), to = 0;
  // Both bounds move past every non-punctuation character, so for '"beach!"' they settle at bytes
  // 1 and 6, and inner punctuation stays inside.
  for (size_t at = 0; at < word.size();) {
    const Utf8Char c = decode_utf8_at(word, at);
    if (!c.valid || !u_ispunct(static_cast<UChar32>(c.code_point))) {
      from = std::min(from, at);
      to = at + c.length;
    }
    at += c.length;
  }
  return from < to ? word.substr(from, to - from) : std::string_view();
}

bool only_date_words(const ParsedQuery& q) {
  // Counts the free words again by splitting q.text, the same split that date_words positions
  // refer to.
  return !q.date_words.empty() && q.date_words.size() == split_words(q.text).size();
}

ParsedQuery parse_query(std::string_view text, int64_t now, bool southern) {
  const std::vector<std::string> typed = split_words(text);
  std::vector<std::string> words;
  words.reserve(typed.size());
  // The normalised words are used only for recognising phrases. The free text and the colour use
  // the words as typed.
  for (const std::string& w : typed) words.push_back(normalised(w));

  ParsedQuery q;
  std::vector<bool> removed(words.size(), false);
  if (auto people = people_phrase(words)) {
    q.people = people->count;
    for (size_t i : people->removed) removed[i] = true;
  }

  DateScan dates = scan_dates(words, removed, today_of(now), southern);
  q.captured_from = dates.from;
  q.captured_to = dates.to;
  q.year = dates.year;
  q.months = std::move(dates.months);
  q.when = std::move(dates.when);

  size_t free_words = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    if (removed[i]) continue;
    // date_words records a position among the free words, not among the typed words.
    if (std::find(dates.kept.begin(), dates.kept.end(), i) != dates.kept.end()) q.date_words.push_back(free_words);
    ++free_words;
    // The typed word is passed as it stands, so a hex code keeps its case in QueryColour::word.
    if (!q.colour) q.colour = colour_of(typed[i]);
    if (!q.text.empty()) q.text += ' ';
    q.text += typed[i];
  }
  return q;
}

ParsedQuery parse_query_now(std::string_view text) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock reading before 1970 is clamped to 0.
  return parse_query(text, std::max<int64_t>(now, 0), false);
}

}  // namespace morvel::search
