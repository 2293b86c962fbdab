/*
 * Tests for the query parser. parse_query takes a query, a clock in seconds and a
 * southern-hemisphere flag, and returns a ParsedQuery. The table test builds each expected value
 * by starting from the free text left over and applying small setter lambdas to it. Other tests
 * cover only_date_words, trim_punctuation, split_words and the clock-reading parse_query_now.
 */
#include "search/parser.h"

#include <gtest/gtest.h>

#include "search/dates.h"

namespace morvel::search {
namespace {

using namespace std::chrono;

// 2025-07-16 12:00 UTC.
constexpr int64_t kNow = 1752667200;

// Expected ranges run from the first second of the start day to the last second of the end day, so
// a whole year is start_of(Jan 1) to end_of(Dec 31).
int64_t start_of(Date d) { return day_start_secs(d); }
int64_t end_of(Date d) { return day_end_secs(d); }

// Sets the text, then applies each setter left to right through a comma fold, so a later setter
// overwrites any field an earlier one set; with no setters only the text differs from a default
// ParsedQuery.
ParsedQuery with(std::string text, auto&&... set) {
  ParsedQuery q;
  q.text = std::move(text);
  (set(q), ...);
  return q;
}
// Returns a setter rather than a value so that with() can take any mix of fields in one call.
auto people(uint32_t n) {
  return [n](ParsedQuery& q) { q.people = n; };
}
// The whole of 2019 with year set; `when` is the label the parser is expected to produce, and
// months stays empty unless a season or month narrows the year.
auto year_2019(std::string when, std::vector<uint32_t> months = {}) {
  return [when = std::move(when), months = std::move(months)](ParsedQuery& q) {
    q.captured_from = start_of(2019y / January / 1);
    q.captured_to = end_of(2019y / December / 31);
    q.year = 2019;
    q.when = when;
    q.months = months;
  };
}
auto colour(std::string word, bool exact, scan::PackedRgb rgb) {
  return [=](ParsedQuery& q) { q.colour = QueryColour{word, exact, rgb}; };
}
// Positions in the free text of words the date phrase kept: in "dogs summer", position 1 is
// 'summer'.
auto date_words(std::vector<size_t> at) {
  return [at = std::move(at)](ParsedQuery& q) { q.date_words = at; };
}

TEST(ParseQuery, PeopleDatesColourAndFreeWords) {
  const scan::PackedRgb kRed = scan::pack_rgb(255, 0, 0);
  const scan::PackedRgb kOrange = scan::pack_rgb(255, 136, 0);
  // Only the first people phrase, year and colour count, and the rest stays free text: "nobody
  // likes 3 people" keeps "likes 3 people", and "2019 2021" keeps 2021. Counts of 0 and 21 are not
  // read, while 20 is. 'in' and 'from' before a date are dropped, but trailing punctuation such as
  // "Beach," stays. A colour word stays in the text. Hex needs 3 or 6 digits, and a bare word must
  // look like "c0ffee": "f80", "decade", "facade", "#ggg" and "#ff88001" stay plain.
  const std::pair<std::string, ParsedQuery> cases[] = {
      {"", {}},
      {" \t\u00a0 ", {}},
      {"beach without people", with("beach", people(0))},
      {"no one on the beach", with("on the beach", people(0))},
      {"3 people at the beach", with("people at the beach", people(3))},
      {"+20 faces", with("faces", people(20))},
      {"21 people", with("21 people")},
      {"0 people", with("0 people")},
      {"Three persons!", with("persons!", people(3))},
      {"nobody likes 3 people", with("likes 3 people", people(0))},
      {"3 people 2019", with("people", people(3), year_2019("2019"))},
      {"dogs in summer 2019", with("dogs summer", year_2019("summer 2019", {6, 7, 8}), date_words({1}))},
      {"photos from 2019", with("photos", year_2019("2019"))},
      {"taken in 2019", with("taken", year_2019("2019"))},
      {"2019 2021", with("2021", year_2019("2019"))},
      {"2019 in july", with("july", year_2019("2019 july", {7}), date_words({0}))},
      {"Beach, 2019!", with("Beach,", year_2019("2019"))},
      {"'90s party", with("party",
                          [](ParsedQuery& q) {
                            // An apostrophe decade spans its ten whole years but sets no single
                            // year.
                            q.captured_from = start_of(1990y / January / 1);
                            q.captured_to = end_of(1999y / December / 31);
                            q.when = "1990s";
                          })},
      {"since may 2019", with("may",
                              [](ParsedQuery& q) {
                                // "since" gives only a lower bound and no year; 'may' is kept as a
                                // date word at position 0.
                                q.captured_from = start_of(2019y / May / 1);
                                q.when = "since may 2019";
                              },
                              date_words({0}))},
      {"this winter", with("this winter",
                           [](ParsedQuery& q) {
                             // "this" names no year, so only the months are set, and "this" stays
                             // a free word.
                             q.months = {12, 1, 2};
                             q.when = "winter";
                           },
                           date_words({1}))},
      {"red car", with("red car", colour("red", false, kRed))},
      {"reddish car", with("reddish car", colour("red", false, kRed))},
      {"red and blue", with("red and blue", colour("red", false, kRed))},
      {"no people red", with("red", people(0), colour("red", false, kRed))},
      {"#FF8800 flowers", with("#FF8800 flowers", colour("#FF8800", true, kOrange))},
      {"#f80", with("#f80", colour("#f80", true, kOrange))},
      {"c0ffee", with("c0ffee", colour("c0ffee", true, scan::pack_rgb(0xc0, 0xff, 0xee)))},
      {"decade #ggg f80 #ff88001 facade", with("decade #ggg f80 #ff88001 facade")},
      {"...", with("...")},
  };
  // false asks for northern seasons; each case is compared as a whole ParsedQuery, and the
  // streamed text names the case that failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_query(text, kNow, false), want) << text;
}

// A season or month word a date phrase keeps stays a free word; whether it is
// the only kind of free word tells the engine a query names nothing but dates.
TEST(ParseQuery, FreeWordsThatOnlyRepeatTheDate) {
  const std::pair<std::string_view, bool> cases[] = {
      {"summer 2019", true},          {"Summer, 2019!", true},   {"march 2021", true},
      {"may 2022", true},             {"winter", true},          {"in july", true},
      {"nobody in summer 2019", true},
      {"dogs in summer 2019", false},  // a word of its own beside the date
      {"this winter", false},          // 'this' is no part of the phrase
      {"2019 2021", false},            // the second year overlaps nothing and stays a plain word
      {"2019", false},                 // no free word at all
      {"may", false},                  // a month word alone names no date
  };
  // Each query is parsed with the same fixed clock as above, so a season without a year gives the
  // same result on every run.
  for (const auto& [text, want] : cases) EXPECT_EQ(only_date_words(parse_query(text, kNow, false)), want) << text;
}

TEST(TrimPunctuation, AroundTheWordOnly) {
  // Only leading and trailing punctuation goes, including Unicode marks such as inverted question
  // marks and guillemets; inner apostrophes and dots stay, '+' is kept as a symbol, and a lone
  // byte that is not valid UTF-8 survives while the comma after it is trimmed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"beach,", "beach"},    {"\"Beach!\"", "Beach"},        {"(paris)", "paris"},
      {"o'neil", "o'neil"},   {"3.5.", "3.5"},                  {"'90s", "90s"},
      {"#beach", "beach"},    {"\u00bfqu\u00e9?", "qu\u00e9"}, {"\u00ab\u00e9t\u00e9\u00bb", "\u00e9t\u00e9"},
      {"\u2014", ""},         {"...", ""},                      {"+3", "+3"},  // a symbol is no punctuation
      {"beach", "beach"},     {"\xff,", "\xff"},               {"", ""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(trim_punctuation(word), want) << word;
}

TEST(ParseQuery, SeasonsTakeTheHemispheresMonths) {
  // true selects southern seasons: summer becomes December to February, while the free text and
  // year come out as in the north.
  ParsedQuery south = parse_query("dogs in summer 2019", kNow, true);
  EXPECT_EQ(south.months, (std::vector<uint32_t>{12, 1, 2}));
  EXPECT_EQ(south.text, "dogs summer");
  EXPECT_EQ(south.year, 2019);
  // The spoken-command form reads the clock and northern seasons.
  EXPECT_EQ(parse_query_now("summer").months, (std::vector<uint32_t>{6, 7, 8}));
  EXPECT_EQ(parse_query_now("today").when, "today");
}

// Any run of Unicode white space separates words, including the em space and the no-break space.
TEST(SplitWords, RunsOfUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  a\u2003b\t\nc\u00a0"), (std::vector<std::string>{"a", "b", "c"}));
  // A multibyte UTF-8 word stays whole, and an invalid byte becomes a word of its own rather than
  // being dropped.
  EXPECT_EQ(split_words("caf\xc3\xa9 \xff"), (std::vector<std::string>{"caf\xc3\xa9", "\xff"}));
  EXPECT_TRUE(split_words("").empty());
}

}  // namespace
}  // namespace morvel::search
