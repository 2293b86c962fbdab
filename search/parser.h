// Reading one search text: the dates, months and year it names, the number
// of people it asks for, the first colour among its free words, and the free
// words that remain for the candidate lists.
//
//   ParsedQuery q = parse_query("dogs in summer 2019", now, false);
//   // q.text "dogs summer", q.year 2019, q.months {6, 7, 8}, q.when "summer 2019"
//
// A pure function of the text, the time and the hemisphere: it cannot fail
// and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/colour.h"

namespace morvel::search {

// The colour a free word names.
struct QueryColour {
  std::string word;    // the colour table's name ("red" for 'reddish'), or the hex code as typed
  bool exact = false;  // given as a hex code
  scan::PackedRgb rgb = 0;

  bool operator==(const QueryColour&) const = default;
};

struct ParsedQuery {
  std::optional<int64_t> captured_from;  // first second of the date range, UTC day grid
  std::optional<int64_t> captured_to;    // last second of the date range
  std::optional<int32_t> year;           // the calendar year a date phrase named
  std::vector<uint32_t> months;          // in the order the phrase gave them
  std::string when;                      // the date phrases understood, normalised; empty for none
  std::string text;                      // the free words as typed, single-spaced
  std::optional<QueryColour> colour;     // the first colour a free word names
  std::optional<uint32_t> people;        // people asked for; 0 for 'nobody' and the like
  // Positions, among the free words of `text`, of the season and month words
  // a date phrase kept ('summer' of 'dogs summer' from 'dogs in summer
  // 2019'): the date filter already holds what they say, so only the content
  // list, which reads the whole text, has a use for them.
  std::vector<size_t> date_words;

  bool operator==(const ParsedQuery&) const = default;
};

// `now` is seconds since 1970 (UTC), against which 'today' and 'last week'
// are resolved; `southern` gives seasons their southern months.
ParsedQuery parse_query(std::string_view text, int64_t now, bool southern);
// The same at the system clock's present time, northern seasons.
ParsedQuery parse_query_now(std::string_view text);

// Every free word is one a date phrase kept ('summer 2019', 'may 2022');
// false when there is no free word.
bool only_date_words(const ParsedQuery& q);

// The text split at runs of Unicode white space; never an empty word.
std::vector<std::string> split_words(std::string_view text);

// A free word as the word lists look for it: without the punctuation typed
// around it ('paris,' and '"beach!"' give paris and beach); inner punctuation
// stays ('o'neil', '3.5'). Punctuation is Unicode's; empty when the word is
// nothing else.
std::string_view trim_punctuation(std::string_view word);

}  // namespace morvel::search
