/*
 * Tests the date phrase matcher against one fixed today, Wednesday 2025-07-16, unless a case names
 * another day. Each phrase case splits its text with split_words, matches at word 0 and compares
 * the whole DatePhrase with expected values. Those values give the range as days, turned into
 * seconds by day_start_secs and day_end_secs. Other tests cover texts that must not match, seasons
 * across hemispheres and the year end, the calendar's edges with today_of's epoch fallback, and
 * the day, month and season word readers.
 */
#include "search/dates.h"

#include <gtest/gtest.h>

#include "search/parser.h"

namespace morvel::search {
namespace {

using namespace std::chrono;

// A Wednesday.
constexpr Date kToday = 2025y / July / 16;

// Expected values for one phrase. An absent from or to means that side is open, as with 'before
// 2019'. year, months and kept default to empty, so most rows give only the first four fields.
struct DateCase {
  std::string text;
  std::optional<Date> from;  // first day of the range
  std::optional<Date> to;    // last day of the range
  std::string when;
  std::optional<int32_t> year = {};
  std::vector<uint32_t> months = {};
  std::vector<size_t> kept = {};
};

// Defaults to the fixed Wednesday and the northern hemisphere.
std::optional<DatePhrase> phrase_at_start(const std::string& text, Date today = kToday, bool southern = false) {
  return match_date_phrase(split_words(text), 0, today, southern);
}

// `words` is the expected end, so a match that stops short of the whole text fails. The ASSERT
// returns only from this helper, so a table's later cases still run.
void expect_phrase(const DateCase& c, const std::optional<DatePhrase>& got, size_t words) {
  ASSERT_TRUE(got) << c.text;
  // A day becomes its first second: 1969-12-31 gives -86400.
  EXPECT_EQ(got->captured_from, c.from ? std::optional(day_start_secs(*c.from)) : std::nullopt) << c.text;
  EXPECT_EQ(got->captured_to, c.to ? std::optional(day_end_secs(*c.to)) : std::nullopt) << c.text;
  EXPECT_EQ(got->when, c.when) << c.text;
  EXPECT_EQ(got->year, c.year) << c.text;
  EXPECT_EQ(got->months, c.months) << c.text;
  EXPECT_EQ(got->kept, c.kept) << c.text;
  EXPECT_EQ(got->start, 0u) << c.text;
  EXPECT_EQ(got->end, words) << c.text;
}

// Worked from Wednesday July 16. 'last 2 weeks' skips this week, which starts Monday July 14, and
// takes the two weeks before it: June 30 to July 13. 'last 3 days' and 'last day' reach to today.
// 'past 3 months' takes whole months before July: April to June. 'last march' is 2025, but 'last
// july' is 2024 because July is the current month. kept holds word positions, such as {1, 4} for
// may and june in the 'between' row.
TEST(DatePhrase, EveryFormReadsItsWholePhrase) {
  const DateCase cases[] = {
      {"today", 2025y / July / 16, 2025y / July / 16, "today"},
      {"yesterday", 2025y / July / 15, 2025y / July / 15, "yesterday"},
      {"this week", 2025y / July / 14, 2025y / July / 16, "this week"},
      {"last week", 2025y / July / 7, 2025y / July / 13, "last week"},
      {"last 2 weeks", 2025y / June / 30, 2025y / July / 13, "last 2 weeks"},
      {"previous +2 weeks", 2025y / June / 30, 2025y / July / 13, "previous +2 weeks"},
      {"last 3 days", 2025y / July / 13, 2025y / July / 16, "last 3 days"},
      {"last day", 2025y / July / 15, 2025y / July / 16, "last day"},
      {"this day", 2025y / July / 16, 2025y / July / 16, "this day"},
      {"this month", 2025y / July / 1, 2025y / July / 16, "this month"},
      {"last month", 2025y / June / 1, 2025y / June / 30, "last month"},
      {"past 3 months", 2025y / April / 1, 2025y / June / 30, "past 3 months"},
      {"past 7 months", 2024y / December / 1, 2025y / June / 30, "past 7 months"},
      {"this year", 2025y / January / 1, 2025y / July / 16, "this year"},
      {"last 2 years", 2023y / January / 1, 2024y / December / 31, "last 2 years"},
      {"this summer", 2025y / June / 1, 2025y / July / 16, "this summer", {}, {}, {1}},
      {"last summer", 2024y / June / 1, 2024y / August / 31, "last summer", {}, {}, {1}},
      {"last 3 summer", 2024y / June / 1, 2024y / August / 31, "last 3 summer", {}, {}, {2}},
      {"last march", 2025y / March / 1, 2025y / March / 31, "last march", {}, {}, {1}},
      {"last august", 2024y / August / 1, 2024y / August / 31, "last august", {}, {}, {1}},
      {"last july", 2024y / July / 1, 2024y / July / 31, "last july", {}, {}, {1}},
      {"this july", 2025y / July / 1, 2025y / July / 16, "this july", {}, {}, {1}},
      {"this december", 2025y / December / 1, 2025y / December / 31, "this december", {}, {}, {1}},
      {"before 2019", {}, 2018y / December / 31, "before 2019"},
      {"prior to 2019", {}, 2018y / December / 31, "before 2019"},
      {"after 2019", 2020y / January / 1, {}, "after 2019"},
      {"since may 2020", 2020y / May / 1, {}, "since may 2020", {}, {}, {1}},
      {"until the 5th june 2021", {}, 2021y / June / 5, "until 5 june 2021"},
      {"up to may 2019", {}, 2019y / May / 31, "until may 2019", {}, {}, {2}},
      {"2015-2019", 2015y / January / 1, 2019y / December / 31, "2015 to 2019"},
      {"2015\u20132019", 2015y / January / 1, 2019y / December / 31, "2015 to 2019"},
      {"between may 2019 and june 2020", 2019y / May / 1, 2020y / June / 30, "may 2019 to june 2020", {}, {}, {1, 4}},
      {"2015 to 2019", 2015y / January / 1, 2019y / December / 31, "2015 to 2019"},
      {"summer", {}, {}, "summer", {}, {6, 7, 8}, {0}},
      {"fall", {}, {}, "autumn", {}, {9, 10, 11}, {0}},
      {"in july", {}, {}, "july", {}, {7}, {1}},
      {"during dec", {}, {}, "december", {}, {12}, {1}},
      {"2019-05-06", 2019y / May / 6, 2019y / May / 6, "2019-05-06", 2019},
      {"2019/5/6", 2019y / May / 6, 2019y / May / 6, "2019/5/6", 2019},
      {"31st december 1999", 1999y / December / 31, 1999y / December / 31, "31 december 1999", 1999},
      {"dec 31 1999", 1999y / December / 31, 1999y / December / 31, "31 december 1999", 1999},
      {"may 2019", 2019y / May / 1, 2019y / May / 31, "may 2019", 2019, {}, {0}},
      {"2019 may", 2019y / May / 1, 2019y / May / 31, "may 2019", 2019, {}, {1}},
      {"feb 2024", 2024y / February / 1, 2024y / February / 29, "february 2024", 2024, {}, {0}},
      {"2019 fall", 2019y / January / 1, 2019y / December / 31, "autumn 2019", 2019, {9, 10, 11}, {1}},
      {"1990s", 1990y / January / 1, 1999y / December / 31, "1990s"},
      {"90s", 1990y / January / 1, 1999y / December / 31, "1990s"},
      {"'90s", 1990y / January / 1, 1999y / December / 31, "1990s"},
      {"20s", 2020y / January / 1, 2029y / December / 31, "2020s"},
      {"1826", 1826y / January / 1, 1826y / December / 31, "1826", 1826},
      {"2026", 2026y / January / 1, 2026y / December / 31, "2026", 2026},
  };
  // Each case's expected end is the word count of its own text.
  for (const DateCase& c : cases) expect_phrase(c, phrase_at_start(c.text), split_words(c.text).size());
}

// A bare month fails here, though 'in july' matches. Together with the table, these pin the
// accepted single years at 1826 to 2026 and the accepted two-digit decades for this today.
// Impossible days such as February 30 give no phrase.
TEST(DatePhrase, TheseAreNoPhraseAtTheirFirstWord) {
  for (const char* text : {"this winter", "last 1000 days", "this 3 weeks", "last fortnight", "july", "2019-2015",
                           "2015-2030", "06/05/2019", "2019-02-30", "31 feb 2019", "1820s", "95s", "1825", "2027",
                           "before", "up 2019", "between may 2019 or june 2020", "photos", "5th"}) {
    EXPECT_FALSE(phrase_at_start(text)) << text;
  }
}

TEST(DatePhrase, SeasonsAndRunsFollowTheHemisphereAndTheYearEnd) {
  // The winter run holding January 2025 is not the last one.
  expect_phrase({"last winter", 2023y / December / 1, 2024y / February / 29, "last winter", {}, {}, {1}},
                phrase_at_start("last winter", 2025y / January / 10), 2);
  // 'this winter' runs from December 1 of the year before up to the day given.
  expect_phrase({"this winter", 2024y / December / 1, 2025y / January / 10, "this winter", {}, {}, {1}},
                phrase_at_start("this winter", 2025y / January / 10), 2);
  // With `southern` set, summer's months are December to February.
  expect_phrase({"summer", {}, {}, "summer", {}, {12, 1, 2}, {0}}, phrase_at_start("summer", kToday, true), 1);
  // July is southern winter.
  expect_phrase({"this winter", 2025y / June / 1, 2025y / July / 16, "this winter", {}, {}, {1}},
                phrase_at_start("this winter", kToday, true), 2);

  // A direct call to parse_absolute_date. 'summer 2019' keeps the whole year as its range and
  // leaves the southern months as a filter.
  auto summer_2019 = parse_absolute_date(split_words("summer 2019"), 0, kToday, true);
  expect_phrase({"summer 2019", 2019y / January / 1, 2019y / December / 31, "summer 2019", 2019, {12, 1, 2}, {0}},
                summer_2019, 2);
}

// Each false case needs a day before kFirst, which is the first day of the calendar. 'today' and
// 'this year' at the two ends stay inside it.
TEST(DatePhrase, ACalendarEdgeGivesNoPhraseAndAFarNowIsTheEpoch) {
  constexpr Date kFirst = year(-32767) / January / 1;
  EXPECT_FALSE(phrase_at_start("yesterday", kFirst));
  EXPECT_FALSE(phrase_at_start("last week", Date(sys_days(kFirst) + days(2))));
  EXPECT_FALSE(phrase_at_start("last month", kFirst));
  EXPECT_FALSE(phrase_at_start("last winter", kFirst + months(1)));
  EXPECT_TRUE(phrase_at_start("today", kFirst));
  EXPECT_TRUE(phrase_at_start("this year", year(32767) / December / 31));

  // Negative seconds round down to the earlier day: -1 is 1969-12-31. 86400 * 3 - 1 is the last
  // second of January 3. The extremes of int64_t fall back to the epoch.
  EXPECT_EQ(today_of(0), 1970y / January / 1);
  EXPECT_EQ(today_of(-1), 1969y / December / 31);
  EXPECT_EQ(today_of(86400 * 3 - 1), 1970y / January / 3);
  EXPECT_EQ(today_of(INT64_MAX), 1970y / January / 1);
  EXPECT_EQ(today_of(INT64_MIN), 1970y / January / 1);
  EXPECT_EQ(day_start_secs(1969y / December / 31), -86400);
  EXPECT_EQ(day_end_secs(1970y / January / 1), 86399);
}

// Suffix letters after the digits are not checked, as '2th' and '1stst' show. Tokens with more
// than two digits, 0, 32 and empty fail. Month words match case-sensitively. Southern autumn is
// northern spring, March to May.
TEST(DatePhrase, DayTokensAndWords) {
  const std::pair<const char*, std::optional<uint32_t>> days[] = {
      {"6th", 6}, {"22nd", 22}, {"01", 1},   {"2th", 2}, {"1stst", 1}, {"31", 31},
      {"0", {}},  {"32", {}},   {"005", {}}, {"th", {}}, {"x1", {}},   {"", {}},
  };
  for (const auto& [token, day] : days) EXPECT_EQ(day_of_month(token), day) << token;
  EXPECT_EQ(month_of_word("sept"), 9u);
  EXPECT_EQ(month_of_word("May"), std::nullopt);  // normalised words only
  EXPECT_EQ(season_of_word("springtime"), Season::Spring);
  EXPECT_EQ(season_months(Season::Autumn, true), (std::array<uint32_t, 3>{3, 4, 5}));
}

}  // namespace
}  // namespace morvel::search
