/*
 * Sorts the words heard after a wake phrase into no request, a request, or talk not meant for the
 * assistant. words_of splits the text into lower-case words, and request_intent strips leading
 * leftovers of the phrase and sets fillers aside. It then tries its tests in turn: any photo word,
 * the whole content being a stop phrase, a command word near the start, or a short content holding
 * a time, colour or year word. All tables are exact, lower-case lookups.
 */
#include "wake/intent.h"

#include <algorithm>
#include <array>
#include <vector>

#include "voice/unicode.h"

namespace morvel::wake {
namespace {

using namespace std::string_view_literals;

// Pieces of the wake phrase a transcript leaves in front of the request.
// Beside every one-letter word but "i": greetings, the name and its
// mis-hearings, the spoken initials, and four short written forms of the
// initials (a first "t" and a second "y", see the guard): both run
// together, the same with s, and each one's name as a word.
constexpr std::array kLeftovers = {"hi"sv,    "go"sv,     "hey"sv,   "pay"sv, "ago"sv,  "morvel"sv, "murvel"sv,
                                   "morvl"sv, "tamwy"sv,  "ty"sv,    "tys"sv, "tee"sv,  "why"sv};
constexpr std::array kFillers = {"um"sv,  "uh"sv,   "erm"sv,    "er"sv,   "hmm"sv,   "mm"sv,   "ah"sv,
                                 "oh"sv,  "okay"sv, "ok"sv,     "so"sv,   "and"sv,   "yes"sv,  "yeah"sv,
                                 "no"sv,  "please"sv, "thanks"sv, "thank"sv, "you"sv, "hello"sv, "hi"sv,
                                 "hey"sv, "right"sv, "well"sv,  "there"sv};
constexpr std::array kPhotoWords = {"pic"sv,     "pics"sv,     "snap"sv,    "shot"sv,        "photo"sv,  "image"sv,
                                    "snaps"sv,   "shots"sv,    "album"sv,   "photos"sv,      "images"sv, "selfie"sv,
                                    "albums"sv,  "picture"sv,  "selfies"sv, "library"sv,     "gallery"sv, "pictures"sv,
                                    "photograph"sv, "screenshot"sv, "photographs"sv, "screenshots"sv};
constexpr std::array kStopPhrases = {"stop"sv,     "hush"sv,        "quiet"sv,       "shush"sv,
                                     "cancel"sv,   "enough"sv,      "stop it"sv,     "shut up"sv,
                                     "silence"sv,  "be quiet"sv,    "nevermind"sv,   "never mind"sv,
                                     "stop talking"sv, "thats enough"sv, "stop speaking"sv, "that's enough"sv};
constexpr std::array kCommandWords = {"go"sv,     "get"sv,    "show"sv,   "find"sv,    "look"sv,    "open"sv,
                                      "pull"sv,   "take"sv,   "give"sv,   "only"sv,    "just"sv,    "stop"sv,
                                      "mute"sv,   "bring"sv,  "search"sv, "switch"sv,  "filter"sv,  "narrow"sv,
                                      "studio"sv, "display"sv, "settings"sv, "timeline"sv};
constexpr std::array kPoliteWords = {"can"sv, "you"sv, "will"sv, "could"sv, "would"sv, "please"sv};
constexpr std::array kTimeWords = {"january"sv, "february"sv, "march"sv,   "april"sv,    "may"sv,      "june"sv,
                                   "july"sv,    "august"sv,   "september"sv, "october"sv, "november"sv, "december"sv,
                                   "spring"sv,  "summer"sv,   "autumn"sv,  "fall"sv,     "winter"sv,   "yesterday"sv,
                                   "today"sv,   "weekend"sv,  "christmas"sv, "easter"sv, "birthday"sv, "holiday"sv,
                                   "holidays"sv, "vacation"sv, "trip"sv,   "year"sv,     "years"sv,    "month"sv,
                                   "week"sv};
constexpr std::array kColours = {"red"sv,   "blue"sv,  "pink"sv,   "grey"sv,   "gray"sv,   "gold"sv,   "green"sv,
                                 "brown"sv, "black"sv, "white"sv,  "orange"sv, "yellow"sv, "purple"sv, "silver"sv};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool is_leftover(std::string_view word) {
  // Counts code points, so any one-character word, a lone digit included, is a leftover; "i" is
  // kept, as in "i want the beach photos".
  if (word != "i" && voice::decode_utf8(word).size() == 1) return true;
  return in(kLeftovers, word);
}

// Four digits beginning 19 or 20.
bool is_year(std::string_view word) {
  return word.size() == 4 && (word.starts_with("19") || word.starts_with("20")) &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Code points that voice::is_alphanumeric rejects, apostrophes aside, become spaces; apostrophes
// at a word's ends are trimmed, so "'Open'" gives "open" while "that's" stays whole.
std::vector<std::string> words_of(std::string_view text) {
  std::u32string spaced;
  for (char32_t c : voice::decode_utf8(voice::lower_text(text)))
    spaced += voice::is_alphanumeric(c) || c == U'\'' ? c : U' ';
  std::vector<std::string> words;
  const std::string plain = voice::encode_utf8(spaced);
  for (std::string_view w : voice::split_words(plain)) {
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
  }
  return words;
}

}  // namespace

Intent request_intent(std::string_view text) {
  std::vector<std::string> words = words_of(text);
  // Only the leading run goes: "hey morvel tee why show the red car" loses four words, while "show
  // hey me" keeps its "hey".
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), [](const std::string& w) { return !is_leftover(w); }));
  std::vector<std::string> content;
  for (const std::string& w : words)
    if (!in(kFillers, w)) content.push_back(w);
  // Nothing or fillers alone, as "um" or "thank you", is no request.
  if (content.empty()) return NoRequest{};

  // The request keeps fillers; only the tests use content, so "uh that's enough" returns whole
  // while its content matches a stop phrase.
  const std::string request = joined(words);
  if (std::any_of(content.begin(), content.end(), [](const std::string& w) { return in(kPhotoWords, w); })) return request;
  if (in(kStopPhrases, joined(content))) return request;
  // Scans words, fillers included: polite words are skipped free and the scan gives up at the
  // second word that is neither polite nor a command. "could you please find the dog" reaches
  // "find"; "tell me a story" stops at "me".
  int others = 0;
  for (const std::string& w : words) {
    if (in(kCommandWords, w)) return request;
    if (in(kPoliteWords, w)) continue;
    if (++others == 2) break;
  }
  // "we went there in 2019" passes: "there" is a filler, leaving four content words with a year.
  if (content.size() <= 4 && std::any_of(content.begin(), content.end(), [](const std::string& w) {
        return in(kTimeWords, w) || in(kColours, w) || is_year(w);
      }))
    return request;
  return NotForMorvel{};
}

}  // namespace morvel::wake
