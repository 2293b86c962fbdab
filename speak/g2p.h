// English text to the phoneme strings the speech model reads, one sentence at
// a time: dictionary words, the endings 's, s, es, ed and ing on known stems,
// numbers read as words, and letter-by-letter spelling for the rest.
//
//   std::string phonemes = to_phonemes(lexicon, "Hello, world!");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speak/lexicon.h"

namespace morvel::speak {

// The phonemes of one sentence: words, numbers and the marks ! , . : ; ?,
// spaced as the model expects (one space between words and after a mark,
// none before one or at either end). Never fails; may be empty.
std::string to_phonemes(const Lexicon& lexicon, std::string_view sentence);

// One unit of a sentence: a word (letters and inner apostrophes), a number,
// or a mark.
struct Token {
  enum class Kind { Word, Number, Mark };
  Kind kind = Kind::Word;
  std::string word;     // Word
  uint64_t number = 0;  // Number
  char mark = 0;        // Mark: one of ! , . : ; ?
};

// Everything else (white space, hyphens, quotes, symbols) only separates
// tokens. A comma between digits is a thousands separator while at most 15
// digits have been read; digits beyond 64 bits become a word (which has no
// letters to say).
std::vector<Token> tokenize(std::string_view sentence);

// The phonemes of a word from the dictionary, or from a known stem and its
// ending; nothing when neither knows it.
std::optional<std::string> word_phonemes(const Lexicon& lexicon, std::string_view word);

// The phonemes with the plural or possessive ending, and with the past
// ending, chosen by their last sound.
std::string plural_ending(std::string_view phonemes);
std::string past_ending(std::string_view phonemes);

// The dictionary's phonemes of each ASCII letter of the word, upper-cased,
// joined by spaces; letters it does not know are passed over.
std::string spell_letters(const Lexicon& lexicon, std::string_view word);

// Appends the words of 0 to 999 ("one hundred five"; nothing for 0).
void say_under_thousand(unsigned n, std::vector<std::string_view>& words);

// The words of a number, up to trillions (larger counts of trillions are read
// as numbers themselves: "one thousand trillion").
std::vector<std::string_view> number_words(uint64_t n);

}  // namespace morvel::speak
