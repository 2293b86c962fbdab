/*
 * Turns one spoken request into a SpokenCommand: the text is normalised, at most one wake phrase
 * (with its known mishearings) and one courtesy opening are stripped along with every trailing
 * "please", and then, in order, an exact fixed phrase, a view to open, a date filter and finally a
 * search are tried. Every table is matched against normalised text, so its entries only match as
 * lower-case words joined by single spaces. Date recognition is handed to the search parser
 * through a QueryReader; the two public overloads differ only in whether that reader uses the
 * present clock or a fixed time.
 */
#include "agent/voice/spoken_commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/utf8.h"
#include "search/parser.h"

namespace morvel::agent {
namespace {

using Kind = SpokenCommand::Kind;
using Phrases = std::span<const std::string_view>;

// Known mishearings of the built-in wake phrases, tried after the phrase.
constexpr std::string_view kMorvel = "hey morvel";
// Placed after the phrase by wake_phrase_variants; matching is longest first, so order only
// matters between entries of equal length.
constexpr std::array<std::string_view, 6> kMorvelHeard = {
    "hey morvle", "hey morvl", "hey morrvel", "hey murvel", "hi morvel", "a morvel"};
constexpr std::string_view kTamwy = "hey tamwy";
constexpr std::array<std::string_view, 7> kTamwyHeard = {
    "hey tammy", "hey tamway", "hey t m", "hey tm", "hey tam wee", "hey tamtam", "hi tamwy"};

// Only one opening is stripped: "please could you stop" leaves "could you stop", a search.
constexpr std::array<std::string_view, 3> kCourtesy = {"please", "can you", "could you"};

struct FixedPhrase {
  std::string_view text;
  Kind kind;
};
// Compared with the whole remaining text, so "stop it" and "stop" never shadow each other; both
// spellings of "that's enough" are listed since normalising keeps the apostrophe.
constexpr std::array<FixedPhrase, 32> kFixed = {{
    {"settings", Kind::OpenSettings},
    {"preferences", Kind::OpenSettings},
    {"open settings", Kind::OpenSettings},
    {"show settings", Kind::OpenSettings},
    {"go to settings", Kind::OpenSettings},
    {"open preferences", Kind::OpenSettings},
    {"open the settings", Kind::OpenSettings},
    {"show the settings", Kind::OpenSettings},
    {"mute", Kind::StopListening},
    {"go to sleep", Kind::StopListening},
    {"stop listening", Kind::StopListening},
    {"turn off listening", Kind::StopListening},
    {"turn listening off", Kind::StopListening},
    {"stop the microphone", Kind::StopListening},
    {"stop listening for me", Kind::StopListening},
    {"turn off the microphone", Kind::StopListening},
    {"stop", Kind::StopSpeaking},
    {"hush", Kind::StopSpeaking},
    {"quiet", Kind::StopSpeaking},
    {"shush", Kind::StopSpeaking},
    {"cancel", Kind::StopSpeaking},
    {"enough", Kind::StopSpeaking},
    {"stop it", Kind::StopSpeaking},
    {"shut up", Kind::StopSpeaking},
    {"silence", Kind::StopSpeaking},
    {"be quiet", Kind::StopSpeaking},
    {"nevermind", Kind::StopSpeaking},
    {"never mind", Kind::StopSpeaking},
    {"stop talking", Kind::StopSpeaking},
    {"thats enough", Kind::StopSpeaking},
    {"stop speaking", Kind::StopSpeaking},
    {"that's enough", Kind::StopSpeaking},
}};

constexpr std::array<std::string_view, 5> kViewOpenings = {"open", "show", "go to", "switch to", "show me"};

struct ViewName {
  std::string_view spoken;
  std::string_view view;
};
// Several spoken names share one view; view_named drops one leading "the " before looking a name
// up.
constexpr std::array<ViewName, 20> kViews = {{
    {"search", "search"},
    {"morvel", "search"},
    {"results", "search"},
    {"gallery", "search"},
    {"library", "search"},
    {"search results", "search"},
    {"memory", "memories"},
    {"memories", "memories"},
    {"my memories", "memories"},
    {"memories view", "memories"},
    {"timeline", "timeline"},
    {"time line", "timeline"},
    {"timeline view", "timeline"},
    {"suggestion", "suggestions"},
    {"suggestions", "suggestions"},
    {"my suggestions", "suggestions"},
    {"suggested memories", "suggestions"},
    {"studio", "studio"},
    {"editor", "studio"},
    {"morvel studio", "studio"},
}};

// A filter request strips an opening, then an optional object word, then an optional linking word,
// each at most once.
constexpr std::array<std::string_view, 14> kFilterOpenings = {
    "filter",  "filter by", "filter to", "filter them to", "filter it to", "narrow to", "narrow it to",
    "narrow them to", "only", "only show", "only show me", "just", "just show", "limit to"};
constexpr std::array<std::string_view, 6> kFilterObjects = {"date", "the date", "photos", "pictures", "the ones", "ones"};
constexpr std::array<std::string_view, 7> kFilterLinks = {"from", "in", "taken", "taken in", "taken on", "on", "of"};

constexpr std::array<std::string_view, 9> kSearchOpenings = {
    "search for", "search", "find", "find me", "show me", "look for", "look up", "i want to see", "i'm looking for"};
// When stripping leaves nothing, search_query falls back to the whole text.
constexpr std::array<std::string_view, 6> kSearchObjects = {"photos of", "pictures of", "images of", "photos", "pictures", "my"};

// The Alphabetic property, or a number (Nd, Nl, No): the characters a word of
// any script is made of.
bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Both lookups are ICU's character properties for the code point.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Word characters and "'" kept (A-Z lowered, other letters as spoken), every
// other character a separator; the words joined by single spaces. Ill-formed
// bytes decode to U+FFFD and so separate words like punctuation.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set by any separator; a space is only written before the next word, so leading and trailing
  // separators leave none.
  bool gap = false;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    // next_code_point has moved at past the code point, so text[start, at) holds its original
    // bytes.
    const char32_t c = next_code_point(text, at);
    if (c != U'\'' && !is_word_char(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    // Only ASCII letters are lowered: "Äpfel" keeps its capital, and "café—crème" becomes "café
    // crème" as the dash is a separator.
    if (c >= U'A' && c <= U'Z') {
      out += static_cast<char>(c - U'A' + U'a');
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

// The text without the phrase it starts with, when it starts with one.
std::string_view strip_optional(std::string_view text, Phrases phrases) {
  return strip_phrase_prefix(text, phrases).value_or(text);
}

std::optional<std::string_view> view_named(std::string_view text) {
  const auto rest = strip_phrase_prefix(text, kViewOpenings);
  if (!rest) return std::nullopt;
  // "show the memories" gives "memories"; "show the" leaves "the", which lacks the "the " prefix
  // and names no view.
  std::string_view name = *rest;
  if (name.starts_with("the ")) name.remove_prefix(4);
  for (const ViewName& v : kViews) {
    if (v.spoken == name) return v.view;
  }
  return std::nullopt;
}

// Reads date words as a search query: at the present time, or at a fixed one.
using QueryReader = std::function<search::ParsedQuery(std::string_view)>;

bool names_a_date(std::string_view words, const QueryReader& read) {
  const search::ParsedQuery q = read(words);
  // Any date field the parser filled counts as a date.
  return q.captured_from || q.captured_to || q.year || !q.months.empty() || !q.when.empty();
}

// The date words of a filtering request, when the search parser finds a date
// in them. The search parser takes a bare month name for an ordinary word and
// reads a month only after "in" ("in june"), so when the words alone name no
// date they are read once more with the linking words that came before them:
// "taken in june" filters by june.
std::optional<std::string_view> date_filter(std::string_view text, const QueryReader& read) {
  const auto rest = strip_phrase_prefix(text, kFilterOpenings);
  if (!rest) return std::nullopt;
  const std::string_view linked = strip_optional(*rest, kFilterObjects);
  // "just show taken in june": the opening leaves "taken in june", no object matches, and the
  // longest link "taken in" leaves "june".
  const std::string_view words = strip_optional(linked, kFilterLinks);
  // "only show photos" loses "photos" as an object and ends here with no filter.
  if (words.empty()) return std::nullopt;
  // "june" alone is no date, but it is shorter than "taken in june", which is, so "june" is
  // returned; "just show june" has no link, the second read is skipped, and it stays a search.
  if (names_a_date(words, read) || (words.size() < linked.size() && names_a_date(linked, read))) return words;
  return std::nullopt;
}

std::string_view search_query(std::string_view text) {
  const auto rest = strip_phrase_prefix(text, kSearchOpenings);
  if (!rest) return text;
  const std::string_view query = strip_optional(*rest, kSearchObjects);
  return query.empty() ? text : query;
}

}  // namespace

std::optional<std::string_view> strip_phrase_prefix(std::string_view text, Phrases phrases) {
  // Sorting a copy keeps the caller's order intact; the stable sort keeps equal lengths in list
  // order.
  std::vector<std::string_view> longest_first(phrases.begin(), phrases.end());
  std::ranges::stable_sort(longest_first, std::ranges::greater{}, &std::string_view::size);
  for (std::string_view phrase : longest_first) {
    if (!text.starts_with(phrase)) continue;
    // The whole text was the phrase: an empty view, not none.
    if (text.size() == phrase.size()) return text.substr(text.size());
    // A longer phrase that runs into a word does not stop shorter ones: with "show me" and "show",
    // "show mercy" fails the first and gives "mercy" through the second.
    if (text[phrase.size()] != ' ') continue;
    return trim_leading_unicode_space(text.substr(phrase.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string> wake_phrase_variants(std::span<const std::string> wake_phrases) {
  std::vector<std::string> out;
  for (const std::string& phrase : wake_phrases) {
    out.push_back(phrase);
    // Exact comparison, so "Hey Morvel" or "hey  morvel" get no mishearings; duplicates are kept.
    if (phrase == kMorvel) out.insert(out.end(), kMorvelHeard.begin(), kMorvelHeard.end());
    if (phrase == kTamwy) out.insert(out.end(), kTamwyHeard.begin(), kTamwyHeard.end());
  }
  return out;
}

namespace {

SpokenCommand parse_command(std::string_view spoken, std::span<const std::string> wake_phrases,
                            const QueryReader& read) {
  // The returned views point into this string, which is why every result below copies its text
  // into a std::string.
  const std::string normalised = normalise(spoken);
  std::string_view text = normalised;

  const std::vector<std::string> wake = wake_phrase_variants(wake_phrases);
  // Views into wake, which lives until the function returns.
  const std::vector<std::string_view> wake_views(wake.begin(), wake.end());
  text = strip_optional(text, wake_views);
  text = strip_optional(text, kCourtesy);
  constexpr std::string_view kTrailingPlease = " please";
  while (text.ends_with(kTrailingPlease)) text.remove_suffix(kTrailingPlease.size());

  // Fixed phrases come first, so "stop" alone is StopSpeaking rather than a search.
  for (const FixedPhrase& f : kFixed) {
    if (f.text == text) return {f.kind, {}};
  }
  if (auto view = view_named(text)) return {Kind::Open, std::string(*view)};
  if (auto when = date_filter(text, read)) return {Kind::FilterDate, std::string(*when)};
  return {Kind::Search, std::string(search_query(text))};
}

}  // namespace

SpokenCommand parse_spoken_command(std::string_view text, std::span<const std::string> wake_phrases) {
  return parse_command(text, wake_phrases, search::parse_query_now);
}

SpokenCommand parse_spoken_command(std::string_view text, std::span<const std::string> wake_phrases,
                                   int64_t now) {
  return parse_command(text, wake_phrases,
                       [now](std::string_view words) { return search::parse_query(words, now, false); });
}

std::string_view spoken_command_label(Kind kind) {
  switch (kind) {
    case Kind::Search:
      return "search";
    case Kind::FilterDate:
      return "filter by date";
    case Kind::Open:
      return "open a view";
    case Kind::OpenSettings:
      return "open settings";
    case Kind::StopListening:
      return "stop listening";
    case Kind::StopSpeaking:
      return "stop speaking";
  }
  // Reached only by a value outside the named kinds, which falls back to the search label.
  return "search";
}

}  // namespace morvel::agent
