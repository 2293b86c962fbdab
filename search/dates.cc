/*
 * Reads a date phrase from a query's lower-cased words at a given position and turns it into a
 * DatePhrase: a capture range in seconds since 1970 (from 00:00:00 of its first day to 23:59:59 of
 * its last), a label in `when`, the words it spans (`start` to `end`), the positions in `kept`,
 * and for seasons and "in may" a set of months. Days are handled as plain day numbers, and any
 * step that leaves years -32767 to 32767 yields no phrase. match_date_phrase tries keyword,
 * relative and bound forms, then ranges, then bare seasons and months, then the absolute forms,
 * and the first to match wins.
 */
#include "search/dates.h"

#include <algorithm>
#include <limits>

namespace morvel::search {
namespace {

using std::chrono::sys_days;

// A day as its number of days since 1970-01-01 (negative before it).
using Day = int64_t;

// The limits of std::chrono::year; first_of_month, last_of_month, date_day and shift_days refuse
// anything outside them.
constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;
// The earliest year a one-word year or year range may name.
constexpr int kEarliestYear = 1826;

// Goes through sys_days, so 1970-01-02 gives 1 and 1969-12-31 gives -1.
constexpr Day day_number(Date d) { return sys_days(d).time_since_epoch().count(); }
constexpr Day kFirstDay = day_number(std::chrono::year(kMinYear) / std::chrono::January / 1);
constexpr Day kLastDay = day_number(std::chrono::year(kMaxYear) / std::chrono::December / 31);

bool in_calendar(Day d) { return d >= kFirstDay && d <= kLastDay; }
Date date_of(Day d) { return Date(sys_days(std::chrono::days(d))); }

// Offsets stay small (at most 7 × 999 days), and a result outside the calendar gives none, which
// ranged then turns into no phrase.
std::optional<Day> shift_days(Day d, int64_t n) {
  Day moved = d + n;
  if (!in_calendar(moved)) return std::nullopt;
  return moved;
}

// C++ division truncates toward zero, so one is subtracted when the division is inexact and the
// signs differ: floor_div(-1, 12) is 0 - 1 = -1, and floor_div(-13, 12) is -1 - 1 = -2.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Months counted as year * 12 + (month - 1), so that month arithmetic is
// plain integer arithmetic across year ends.
int64_t month_index(Date d) { return int64_t{int(d.year())} * 12 + unsigned(d.month()) - 1; }
// Index -1 gives floor_div -1, then -1 + 12 + 1 = 12: December of year -1. Index 2019 × 12 + 4
// gives 5, May.
uint32_t month_of_index(int64_t index) { return static_cast<uint32_t>(index - floor_div(index, 12) * 12 + 1); }

// The year is checked before it is built, so an index that steps past the calendar gives none
// rather than an invalid date.
std::optional<Day> first_of_month(int64_t index) {
  int64_t y = floor_div(index, 12);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  return day_number(std::chrono::year(static_cast<int>(y)) / std::chrono::month(month_of_index(index)) / 1);
}

// std::chrono::last picks 28 or 29 for February, so leap years come out right.
std::optional<Day> last_of_month(int64_t index) {
  int64_t y = floor_div(index, 12);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  return sys_days(std::chrono::year(static_cast<int>(y)) / std::chrono::month(month_of_index(index)) /
                  std::chrono::last)
      .time_since_epoch()
      .count();
}

// The day of a calendar date, when the date exists.
std::optional<Day> date_day(int64_t y, uint64_t m, uint64_t d) {
  // Month and day are range-checked first, so the unsigned casts below never wrap. ok() then
  // rejects dates such as 2019-02-30.
  if (y < kMinYear || y > kMaxYear || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  Date date{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
            std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return day_number(date);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII digits with at most one leading "+", as an unsigned number; none when
// it does not fit.
std::optional<uint64_t> unsigned_number(std::string_view s, uint64_t max) {
  // The value is checked after each digit. With the limits used here (9999, 999, the largest
  // uint32), v × 10 never gets near overflow. An empty string, or a bare "+", gives none.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Exactly four ASCII digits, any value.
std::optional<int> year_token(std::string_view s) {
  // Leading zeros count: "0999" is year 999. Callers that need a plausible year use bounded_year.
  if (s.size() != 4 || !all_digits(s)) return std::nullopt;
  return (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
}

// A year token that a one-word year or year range may name: not before 1826
// and not after next year.
std::optional<int> bounded_year(std::string_view s, Date today) {
  auto y = year_token(s);
  // With today in 2024, this accepts 1826 through 2025.
  if (!y || *y < kEarliestYear || *y > int(today.year()) + 1) return std::nullopt;
  return y;
}

// The words' accessors: a position past the end reads as no word.
struct Words {
  std::span<const std::string> list;
  // A position past the end reads as an empty word, so look-aheads such as w.at(p + 1) == "to"
  // simply fail instead of indexing out of range.
  std::string_view at(size_t i) const { return i < list.size() ? std::string_view(list[i]) : std::string_view(); }
  bool has(size_t i) const { return i < list.size(); }
  // Joins with single spaces: for {"last", "2", "weeks"}, joined(0, 3) is "last 2 weeks".
  std::string joined(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to; ++i) out += (i > from ? " " : "") + list[i];
    return out;
  }
};

// Day 18022 (2019-05-06) gives captured_from 1557100800 and captured_to 1557187199. A missing end
// means no phrase.
std::optional<DatePhrase> ranged(std::optional<Day> from, std::optional<Day> to, std::string when, size_t start,
                                 size_t end) {
  if (!from || !to) return std::nullopt;
  DatePhrase d;
  d.captured_from = *from * 86400;
  d.captured_to = *to * 86400 + 86399;
  d.when = std::move(when);
  d.start = start;
  d.end = end;
  return d;
}

std::optional<DatePhrase> whole_month(int64_t index, std::string when, size_t start, size_t end) {
  return ranged(first_of_month(index), last_of_month(index), std::move(when), start, end);
}

std::optional<DatePhrase> whole_year(int y, std::string when, size_t start, size_t end) {
  // Year y spans month indexes y × 12 (January) to y × 12 + 11 (December).
  return ranged(first_of_month(int64_t{y} * 12), last_of_month(int64_t{y} * 12 + 11), std::move(when), start, end);
}

// Compares only the month number, so a season's months match in every year.
bool in_months(const std::array<uint32_t, 3>& months, int64_t index) {
  return std::find(months.begin(), months.end(), month_of_index(index)) != months.end();
}

// ---- the absolute forms ----

// A: '2019-05-06' or '2019/05/06'.
std::optional<DatePhrase> numeric_date(const Words& w, size_t p) {
  // Splits on '-' or '/' in any mix. The year part must be four characters and the label is the
  // word as typed, e.g. "2019/05/06".
  std::string_view word = w.at(p);
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t i = 0; i <= word.size(); ++i) {
    if (i == word.size() || word[i] == '-' || word[i] == '/') {
      parts.push_back(word.substr(from, i - from));
      from = i + 1;
    }
  }
  // A word such as "2019-2020" has two parts and fails here, leaving it to year_range.
  if (parts.size() != 3 || parts[0].size() != 4) return std::nullopt;
  auto y = unsigned_number(parts[0], 9999);
  auto m = unsigned_number(parts[1], std::numeric_limits<uint32_t>::max());
  auto d = unsigned_number(parts[2], std::numeric_limits<uint32_t>::max());
  if (!y || !m || !d) return std::nullopt;
  auto day = date_day(static_cast<int64_t>(*y), *m, *d);
  auto phrase = ranged(day, day, std::string(word), p, p + 1);
  if (phrase) phrase->year = static_cast<int32_t>(*y);
  return phrase;
}

// B: '6th may 2019' or 'may 6 2019'.
std::optional<DatePhrase> day_month_year(const Words& w, size_t p) {
  // Needs three words: day then month, or month then day, then exactly four digits. The year is
  // not bounded by today. The label is normalised, so "may 6th 2019" reads "6 may 2019".
  if (!w.has(p + 2)) return std::nullopt;
  std::optional<uint32_t> day, month;
  if (auto d = day_of_month(w.at(p)); d && month_of_word(w.at(p + 1))) {
    day = d;
    month = month_of_word(w.at(p + 1));
  } else if (auto m = month_of_word(w.at(p)); m && day_of_month(w.at(p + 1))) {
    month = m;
    day = day_of_month(w.at(p + 1));
  } else {
    return std::nullopt;
  }
  auto y = year_token(w.at(p + 2));
  if (!y) return std::nullopt;
  auto at = date_day(*y, *month, *day);
  auto phrase = ranged(at, at, std::to_string(*day) + " " + std::string(month_label(*month)) + " " + std::to_string(*y),
                       p, p + 3);
  if (phrase) phrase->year = *y;
  return phrase;
}

// A word that `read` understands next to a year token, in either order: what
// the word reads as, where it stands, and the year.
template <typename T>
struct WordAndYear {
  T value;
  size_t at = 0;
  int year = 0;
};
template <typename T>
std::optional<WordAndYear<T>> word_and_year(const Words& w, size_t p, std::optional<T> (*read)(std::string_view)) {
  if (!w.has(p + 1)) return std::nullopt;
  if (auto value = read(w.at(p))) {
    if (auto y = year_token(w.at(p + 1))) return WordAndYear<T>{*value, p, *y};
  }
  if (auto y = year_token(w.at(p))) {
    if (auto value = read(w.at(p + 1))) return WordAndYear<T>{*value, p + 1, *y};
  }
  return std::nullopt;
}

// C: 'may 2019' or '2019 may'.
std::optional<DatePhrase> month_year(const Words& w, size_t p) {
  // "may 2019" gives index 2019 × 12 + 4 and so 2019-05-01 to 2019-05-31.
  auto found = word_and_year<uint32_t>(w, p, month_of_word);
  if (!found) return std::nullopt;
  auto phrase = whole_month(int64_t{found->year} * 12 + found->value - 1,
                            std::string(month_label(found->value)) + " " + std::to_string(found->year), p, p + 2);
  if (phrase) {
    phrase->year = found->year;
    phrase->kept = {found->at};
  }
  return phrase;
}

// D: 'summer 2019' or '2019 summer': the whole year, in the season's months.
std::optional<DatePhrase> season_year(const Words& w, size_t p, bool southern) {
  // The range is the whole calendar year, with the months narrowing it: north "winter 2019" spans
  // 2019-01-01 to 2019-12-31 with months 12, 1, 2, that is, January, February and December of
  // 2019.
  auto found = word_and_year<Season>(w, p, season_of_word);
  if (!found) return std::nullopt;
  auto phrase =
      whole_year(found->year, std::string(season_label(found->value)) + " " + std::to_string(found->year), p, p + 2);
  if (phrase) {
    const auto months = season_months(found->value, southern);
    phrase->months.assign(months.begin(), months.end());
    phrase->year = found->year;
    phrase->kept = {found->at};
  }
  return phrase;
}

// E: '1990s', '90s' or ''90s'.
std::optional<DatePhrase> decade(const Words& w, size_t p) {
  // For "'90s", the final 's' is dropped first, then any leading apostrophes.
  std::string_view word = w.at(p);
  if (!word.ends_with('s')) return std::nullopt;
  word.remove_suffix(1);
  while (word.starts_with('\'')) word.remove_prefix(1);
  if (!all_digits(word)) return std::nullopt;
  int first = 0;
  if (word.size() == 4) {
    first = *year_token(word);
    // Four digits must end in 0 and come after 1825, so "1830s" is the earliest accepted and
    // "1995s" is refused. The upper end is not bounded.
    if (first <= 1825 || first % 10 != 0) return std::nullopt;
  } else if (word.size() == 2) {
    int two = (word[0] - '0') * 10 + (word[1] - '0');
    if (two % 10 != 0) return std::nullopt;
    // Two digits from 30 up read as the 1900s and below 30 as the 2000s: "30s" is 1930 to 1939 and
    // "20s" is 2020 to 2029.
    first = two >= 30 ? 1900 + two : 2000 + two;
  } else {
    return std::nullopt;
  }
  return ranged(first_of_month(int64_t{first} * 12), last_of_month(int64_t{first + 9} * 12 + 11),
                std::to_string(first) + "s", p, p + 1);
}

// F: '2019'.
std::optional<DatePhrase> one_year(const Words& w, size_t p, Date today) {
  auto y = bounded_year(w.at(p), today);
  if (!y) return std::nullopt;
  auto phrase = whole_year(*y, std::to_string(*y), p, p + 1);
  if (phrase) phrase->year = *y;
  return phrase;
}

// The order matters. "2019 may" is taken by month_year before one_year could read "2019" alone,
// and "summer 2019" by season_year before the bare year.
std::optional<DatePhrase> absolute(const Words& w, size_t p, Date today, bool southern) {
  if (!w.has(p)) return std::nullopt;
  if (auto d = numeric_date(w, p)) return d;
  if (auto d = day_month_year(w, p)) return d;
  if (auto d = month_year(w, p)) return d;
  if (auto d = season_year(w, p, southern)) return d;
  if (auto d = decade(w, p)) return d;
  return one_year(w, p, today);
}

// ---- the relative and keyword forms ----

// 'this summer' or 'last winter': the season's current run, or its last
// whole run before the current month.
std::optional<DatePhrase> season_run(bool this_one, Season season, Day today, int64_t current, bool southern,
                                     std::string when, size_t start, size_t end) {
  const auto months = season_months(season, southern);
  std::optional<DatePhrase> phrase;
  if (this_one) {
    // "this summer" outside summer gives nothing. Otherwise it steps back to the run's first month
    // and ends today: in the north on 2024-01-15, "this winter" spans 2023-12-01 to 2024-01-15.
    if (!in_months(months, current)) return std::nullopt;
    int64_t first = current;
    while (in_months(months, first - 1)) --first;
    phrase = ranged(first_of_month(first), today, std::move(when), start, end);
  } else {
    // "last" first steps out of the current run, if in one, then back to the previous run's last
    // month, then to its first. On 2024-01-15, "last winter" passes January and December, walks
    // down to February 2023, and spans 2022-12-01 to 2023-02-28.
    int64_t last = current;
    while (in_months(months, last)) --last;
    while (!in_months(months, last)) --last;
    int64_t first = last;
    while (in_months(months, first - 1)) --first;
    phrase = ranged(first_of_month(first), last_of_month(last), std::move(when), start, end);
  }
  return phrase;
}

// "this", "last", "past" or "previous", an optional count, then a unit.
std::optional<DatePhrase> relative(const Words& w, size_t p, Date today_date, bool southern) {
  const bool this_one = w.at(p) == "this";
  int64_t n = 1;
  size_t unit_at = p + 1;
  if (!this_one) {
    // A count from 1 to 999 is read only after "last", "past" or "previous". In "last 0 days" the
    // "0" is refused as a count and then read as the unit, so no phrase matches.
    if (auto count = unsigned_number(w.at(p + 1), 999); count && *count >= 1) {
      n = static_cast<int64_t>(*count);
      unit_at = p + 2;
    }
  }
  if (!w.has(unit_at)) return std::nullopt;
  std::string_view unit = w.at(unit_at);
  std::string when = w.joined(p, unit_at + 1);
  const size_t end = unit_at + 1;
  const Day today = day_number(today_date);
  const int64_t current = month_index(today_date);

  // A season or month counts once, whatever count was given.
  if (auto season = season_of_word(unit)) {
    auto phrase = season_run(this_one, *season, today, current, southern, std::move(when), p, end);
    if (phrase) phrase->kept = {unit_at};
    return phrase;
  }
  if (auto month = month_of_word(unit)) {
    // The month index of January of today's year.
    const int64_t january = current - (unsigned(today_date.month()) - 1);
    const uint32_t now_month = unsigned(today_date.month());
    std::optional<DatePhrase> phrase;
    // "this" names this year's month even when it lies ahead: "this december" in May spans all of
    // December. Only the current month ends today.
    if (this_one) {
      const int64_t index = january + *month - 1;
      phrase = *month == now_month ? ranged(first_of_month(index), today, std::move(when), p, end)
                                   : whole_month(index, std::move(when), p, end);
    } else {
      // A month before the current one is this year's, any other last year's. In May, "last march"
      // is March this year and "last may" is May a year ago.
      const int64_t index = (*month < now_month ? january : january - 12) + *month - 1;
      phrase = whole_month(index, std::move(when), p, end);
    }
    if (phrase) phrase->kept = {unit_at};
    return phrase;
  }

  // Only one trailing 's' is dropped, so "days" and "weeks" read as "day" and "week".
  if (unit.ends_with('s')) unit.remove_suffix(1);
  if (unit == "day") {
    // "last 2 days" on 2024-05-10 spans 2024-05-08 through today, the 10th.
    return ranged(this_one ? std::optional<Day>(today) : shift_days(today, -n), today, std::move(when), p, end);
  }
  if (unit == "week") {
    // The ISO encoding runs from Monday = 1 to Sunday = 7, so since_monday is 0 to 6. "last week"
    // on Wednesday 2024-05-15 is Monday 05-06 to Sunday 05-12: whole weeks ending the day before
    // this week's Monday.
    const unsigned since_monday = std::chrono::weekday(sys_days(std::chrono::days(today))).iso_encoding() - 1;
    const auto monday = shift_days(today, -int64_t{since_monday});
    if (!monday) return std::nullopt;
    if (this_one) return ranged(monday, today, std::move(when), p, end);
    return ranged(shift_days(*monday, -7 * n), shift_days(*monday, -1), std::move(when), p, end);
  }
  if (unit == "month") {
    const auto first = first_of_month(current);
    if (!first) return std::nullopt;
    if (this_one) return ranged(first, today, std::move(when), p, end);
    // "last 2 months" on 2024-03-10 spans 2024-01-01 to 2024-02-29, ending the day before this
    // month began.
    return ranged(first_of_month(current - n), shift_days(*first, -1), std::move(when), p, end);
  }
  if (unit == "year") {
    const int64_t january = current - (unsigned(today_date.month()) - 1);
    if (this_one) return ranged(first_of_month(january), today, std::move(when), p, end);
    // "last n years" spans 1 January of n years back through 31 December of last year.
    return ranged(first_of_month(january - 12 * n), last_of_month(january - 1), std::move(when), p, end);
  }
  return std::nullopt;
}

// "before 2019", "prior to may 2020", "since 6th june 2021", "up to 2019".
std::optional<DatePhrase> bound(const Words& w, size_t p, Date today, bool southern) {
  std::string_view word = w.at(p);
  std::string_view label;
  // "prior" alone counts as "before", and the "to" after it is skipped below.
  if (word == "before" || word == "prior")
    label = "before";
  else if (word == "after")
    label = "after";
  else if (word == "since")
    label = "since";
  else if (word == "until" || word == "till" || word == "through")
    label = "until";
  else if (word == "up" && w.at(p + 1) == "to")
    label = "until";
  else
    return std::nullopt;

  size_t at = p + 1;
  while (w.has(at) && (w.at(at) == "the" || w.at(at) == "to")) ++at;
  // Only absolute dates can be bounded. Every absolute form is built by ranged, so both ends of
  // inner are set.
  auto inner = absolute(w, at, today, southern);
  if (!inner) return std::nullopt;
  DatePhrase d;
  // Each bound leaves the other end open. "before" ends one second before the date's first moment,
  // and "after" starts one second past its last. The inner date's months and year are not carried
  // over, so "before summer 2019" means before 2019-01-01.
  if (label == "before") {
    d.captured_to = *inner->captured_from - 1;
  } else if (label == "after") {
    d.captured_from = *inner->captured_to + 1;
  } else if (label == "since") {
    d.captured_from = inner->captured_from;
  } else {
    d.captured_to = inner->captured_to;
  }
  d.when = std::string(label) + " " + inner->when;
  d.kept = std::move(inner->kept);
  d.start = p;
  d.end = inner->end;
  return d;
}

// "this", "last", "past" and "previous" are handled only by relative, and any other word falls
// through to bound.
std::optional<DatePhrase> keyword(const Words& w, size_t p, Date today_date, bool southern) {
  std::string_view word = w.at(p);
  const Day today = day_number(today_date);
  if (word == "today") return ranged(today, today, "today", p, p + 1);
  if (word == "yesterday") {
    auto day = shift_days(today, -1);
    return ranged(day, day, "yesterday", p, p + 1);
  }
  if (word == "this" || word == "last" || word == "past" || word == "previous") {
    return relative(w, p, today_date, southern);
  }
  return bound(w, p, today_date, southern);
}

// '2015-2019' or '2015–2019' in one word.
std::optional<DatePhrase> year_range(const Words& w, size_t p, Date today) {
  std::string_view word = w.at(p);
  constexpr std::string_view kEnDash = "\xE2\x80\x93";
  const size_t hyphen = word.find('-');
  const size_t en = word.find(kEnDash);
  // Whichever separator comes first wins. Both are npos when neither appears, and that fails the
  // check against 4.
  const size_t sep = std::min(hyphen, en);
  if (sep != 4) return std::nullopt;
  const size_t sep_len = sep == hyphen ? 1 : kEnDash.size();
  // Exactly four digits either side: 9 bytes with a hyphen, 11 with the three-byte en dash.
  // "2019-05-06" fails here and is left to numeric_date.
  if (word.size() != 4 + sep_len + 4) return std::nullopt;
  auto first = bounded_year(word.substr(0, 4), today);
  auto second = bounded_year(word.substr(4 + sep_len), today);
  // A range within one year, such as "2019-2019", is accepted. A reversed one is not.
  if (!first || !second || *second < *first) return std::nullopt;
  return ranged(first_of_month(int64_t{*first} * 12), last_of_month(int64_t{*second} * 12 + 11),
                std::to_string(*first) + " to " + std::to_string(*second), p, p + 1);
}

// 'may 2019 to june 2020' or 'between 2015 and 2019'.
std::optional<DatePhrase> date_range(const Words& w, size_t p, Date today, bool southern) {
  const bool between = w.at(p) == "between";
  auto x = absolute(w, between ? p + 1 : p, today, southern);
  // The connective must follow the first date at once. A first date ending the words reads as an
  // empty word there and fails.
  if (!x || w.at(x->end) != (between ? "and" : "to")) return std::nullopt;
  auto y = absolute(w, x->end + 1, today, southern);
  // The second date may not end before the first begins, so "2020 to 2019" is refused while "may
  // 2019 to 2019" passes.
  if (!y || *y->captured_to < *x->captured_from) return std::nullopt;
  DatePhrase d;
  d.captured_from = x->captured_from;
  d.captured_to = y->captured_to;
  d.when = x->when + " to " + y->when;
  d.kept = std::move(x->kept);
  d.kept.insert(d.kept.end(), y->kept.begin(), y->kept.end());
  d.start = p;
  d.end = y->end;
  return d;
}

}  // namespace

std::optional<uint32_t> month_of_word(std::string_view word) {
  // Searched in order. "may" has only its full form, and September has both "sept" and "sep".
  static constexpr std::pair<std::string_view, uint32_t> kWords[] = {
      {"january", 1},  {"jan", 1},    {"february", 2},  {"feb", 2},       {"march", 3},     {"mar", 3},
      {"april", 4},    {"apr", 4},    {"may", 5},       {"june", 6},      {"jun", 6},       {"july", 7},
      {"jul", 7},      {"august", 8}, {"aug", 8},       {"september", 9}, {"sept", 9},      {"sep", 9},
      {"october", 10}, {"oct", 10},   {"november", 11}, {"nov", 11},      {"december", 12}, {"dec", 12},
  };
  for (const auto& [w, m] : kWords)
    if (w == word) return m;
  return std::nullopt;
}

std::string_view month_label(uint32_t month) {
  static constexpr std::string_view kLabels[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  // A month outside 1 to 12 gets an empty label.
  return month >= 1 && month <= 12 ? kLabels[month - 1] : std::string_view();
}

std::optional<Season> season_of_word(std::string_view word) {
  if (word == "spring" || word == "springtime") return Season::Spring;
  if (word == "summer" || word == "summertime") return Season::Summer;
  if (word == "autumn" || word == "fall") return Season::Autumn;
  if (word == "winter" || word == "wintertime") return Season::Winter;
  return std::nullopt;
}

std::string_view season_label(Season season) {
  switch (season) {
    case Season::Spring:
      return "spring";
    case Season::Summer:
      return "summer";
    case Season::Autumn:
      return "autumn";
    case Season::Winter:
      return "winter";
  }
  // Reached only for a value outside the four enumerators.
  return {};
}

std::array<uint32_t, 3> season_months(Season season, bool southern) {
  static constexpr std::array<std::array<uint32_t, 3>, 4> kNorth = {{{3, 4, 5}, {6, 7, 8}, {9, 10, 11}, {12, 1, 2}}};
  // The opposite season is two steps along.
  size_t index = static_cast<size_t>(season);
  // The table is indexed by the enum's underlying value. For the south, row i reads row (i + 2) %
  // 4, so {6, 7, 8} gives way to {12, 1, 2} and the reverse.
  return kNorth[southern ? (index + 2) % 4 : index];
}

std::optional<uint32_t> day_of_month(std::string_view token) {
  // Each suffix is stripped as often as it repeats, whatever the number, before the one- or
  // two-digit check. "06" and "6th" both give 6.
  for (std::string_view suffix : {"st", "nd", "rd", "th"})
    while (token.ends_with(suffix)) token.remove_suffix(suffix.size());
  if (token.empty() || token.size() > 2 || !all_digits(token)) return std::nullopt;
  uint32_t v = token.size() == 1 ? uint32_t(token[0] - '0') : uint32_t((token[0] - '0') * 10 + (token[1] - '0'));
  if (v < 1 || v > 31) return std::nullopt;
  return v;
}

// `now` is in seconds. floor_div puts a negative time on the day before 1970-01-01, and a day
// outside the calendar falls back to day 0, 1970-01-01.
Date today_of(int64_t now) {
  Day day = floor_div(now, 86400);
  return in_calendar(day) ? date_of(day) : date_of(0);
}

int64_t day_start_secs(Date day) { return day_number(day) * 86400; }
int64_t day_end_secs(Date day) { return day_number(day) * 86400 + 86399; }

std::optional<DatePhrase> match_date_phrase(std::span<const std::string> words, size_t p, Date today, bool southern) {
  const Words w{words};
  if (!w.has(p)) return std::nullopt;
  // Keywords come first, so "last may" is a relative month and never the bare month.
  if (auto d = keyword(w, p, today, southern)) return d;
  if (auto d = year_range(w, p, today)) return d;
  if (auto d = date_range(w, p, today, southern)) return d;
  // A bare season gives months and kept alone, with no capture range.
  if (auto season = season_of_word(w.at(p))) {
    DatePhrase d;
    auto months = season_months(*season, southern);
    d.months.assign(months.begin(), months.end());
    d.when = season_label(*season);
    d.kept = {p};
    d.start = p;
    d.end = p + 1;
    return d;
  }
  // "in may" or "during may" gives only the month, in any year. A word other than a month after
  // them falls through to the absolute forms.
  if (w.at(p) == "in" || w.at(p) == "during") {
    if (auto month = month_of_word(w.at(p + 1))) {
      DatePhrase d;
      d.months = {*month};
      d.when = month_label(*month);
      d.kept = {p + 1};
      d.start = p;
      d.end = p + 2;
      return d;
    }
  }
  return absolute(w, p, today, southern);
}

// Only the absolute forms are tried, with no keyword, relative, bound or range forms.
std::optional<DatePhrase> parse_absolute_date(std::span<const std::string> words, size_t p, Date today, bool southern) {
  return absolute(Words{words}, p, today, southern);
}

}  // namespace morvel::search
