// Date phrases in a query's words: 'today', 'last 3 weeks', 'this summer',
// 'since may 2020', '2015-2019', 'between may 2019 and june 2020', 'in july',
// '6th may 2019', 'summer 2019', '1990s', '2019' and the like.
//
//   Date today = today_of(now);
//   if (auto d = match_date_phrase(words, 2, today, false)) ... d->when, d->end
//
// Every range lies on the UTC day grid: a day runs from its day number times
// 86400 to that plus 86399, and weeks start on Monday. Days are those of the
// proleptic Gregorian calendar of std::chrono (years -32767 to 32767); a phrase
// whose arithmetic leaves that range is not recognised. Everything here is a
// pure function of its arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::search {

using Date = std::chrono::year_month_day;

// One date phrase. Positions count from the first word handed to the matcher.
struct DatePhrase {
  std::optional<int64_t> captured_from;  // first second of the range
  std::optional<int64_t> captured_to;    // last second of the range
  std::optional<int32_t> year;           // set only by the forms that name one year
  std::vector<uint32_t> months;          // months a match must fall in; mostly empty
  std::string when;                      // the phrase in its normalised wording
  std::vector<size_t> kept;              // season and month words that stay free words
  size_t start = 0;                      // first word of the phrase
  size_t end = 0;                        // one past its last word

  bool operator==(const DatePhrase&) const = default;
};

enum class Season { Spring, Summer, Autumn, Winter };

// "may" or "sept" gives its month number; the word must match exactly.
std::optional<uint32_t> month_of_word(std::string_view word);
// The month's full name in lower case ("january"); empty outside 1 to 12.
std::string_view month_label(uint32_t month);
// "summertime" and "summer" give Summer, "fall" Autumn, and so on.
std::optional<Season> season_of_word(std::string_view word);
// The season's canonical name: "spring", "summer", "autumn" or "winter".
std::string_view season_label(Season season);
// The season's three months in order; the southern months are the northern
// ones of the opposite season.
std::array<uint32_t, 3> season_months(Season season, bool southern);
// A day token: '6th', '22nd', '01', even '2th', read as 1 to 31.
std::optional<uint32_t> day_of_month(std::string_view token);

// The UTC day holding `now` (seconds since 1970); 1970-01-01 when that day
// lies outside the calendar.
Date today_of(int64_t now);
int64_t day_start_secs(Date day);
int64_t day_end_secs(Date day);

// The phrase starting at word `p` of the normalised words, if any.
std::optional<DatePhrase> match_date_phrase(std::span<const std::string> words, size_t p, Date today, bool southern);
// Only the absolute forms ('2019-05-06', '6th may 2019', 'may 2019',
// 'summer 2019', '1990s', '2019') at word `p`.
std::optional<DatePhrase> parse_absolute_date(std::span<const std::string> words, size_t p, Date today, bool southern);

}  // namespace morvel::search
