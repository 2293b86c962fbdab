// Whether a transcript really holds a wake phrase, however oddly the
// transcriber spelled it: simple letter-to-sound rules turn each word into a
// sound form, a weighted edit cost compares sound forms, and each listening
// phrase has a guard with the forms it may be heard as. Pure functions.
//
//   PhraseGuard g = make_phrase_guard("hey computer", {});
//   guard_accepts(g, "okay hey computer please")  ==  {accepted, distance 0}
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::wake {

struct PhraseGuard {
  std::string phrase;                       // normalised
  std::vector<std::u32string> targets;      // how the phrase sounds (at least one)
  std::vector<std::u32string> spelling_forms;  // of the enrolled spellings, none empty
  std::size_t word_budget = 0;              // transcript words compared after the greetings
};

struct GuardResult {
  float distance = std::numeric_limits<float>::infinity();
  bool accepted = false;
};

struct HeardPhrase {
  float distance = std::numeric_limits<float>::infinity();
  bool accepted = false;
  std::string phrase;  // the phrase found, which may not be the one the spotter heard
};

// Lower-cased; every character that is not a to z separates words.
std::vector<std::string> split_letter_words(std::string_view text);

// split_letter_words without its leading greetings, at most `n` of the rest.
std::vector<std::string> drop_greetings(std::string_view text, std::optional<std::size_t> n = std::nullopt);

// Whether the word is one of the nine greetings dropped before a phrase.
bool is_greeting(std::string_view word);

std::u32string sound_form(std::string_view word);

// The cost of finding all of `a` in the best-matching stretch of `b`.
float sound_distance(std::u32string_view a, std::u32string_view b);

// The sound forms of the words drop_greetings keeps, joined by "|".
std::u32string heard_sound_form(std::string_view text, std::size_t budget);

// The best distance from any target or spelling form to the first k words'
// joined forms; infinity when the guard has neither.
float guard_window_distance(const std::vector<std::string>& words, std::size_t k, const PhraseGuard& guard);

PhraseGuard make_phrase_guard(std::string_view phrase, const std::vector<std::string>& spellings);

GuardResult guard_accepts(const PhraseGuard& guard, std::string_view transcript);

// The hit's own phrase when its guard accepts; else the best other phrase
// that is accepted (the earlier on a tie); else refused, at the hit phrase's
// own distance.
HeardPhrase match_heard_phrase(const std::vector<PhraseGuard>& guards, std::string_view hit_phrase,
                               std::string_view transcript);

}  // namespace morvel::wake
