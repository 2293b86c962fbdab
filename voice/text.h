// Cleans a raw transcript of what the transcription model makes of noise,
// repetition and non-speech: repeated words and letters, starred and
// bracketed annotations, music notes, stray punctuation.
//
//   clean_transcript(" show (inaudible) dogs .")  ==  "show dogs"
//   clean_transcript("[music]")                  ==  ""   (nothing was said)
#pragma once

#include <string>
#include <string_view>

namespace morvel::voice {

// The whole clean-up, in order; empty when nothing recognisable is left.
std::string clean_transcript(std::string_view text);

// Drops a phrase repeated in a row (4 copies of one word, 3 of two to five
// words, 2 of six to 24 words), keeping its first copy. Words compare by
// their lower-cased letters, digits and apostrophes.
std::string collapse_repeated_words(std::string_view text);

// A unit of one to six characters holding a letter and repeated six times or
// more in a row ("hahahahahaha") is kept once.
std::string collapse_repeated_letters(std::string_view text);

// Removes each stretch from an opening character to the next closing one
// (of either kind), leaving one space in its place. An opening character
// that is never closed stays. Both sets hold one or two ASCII characters.
std::string strip_delimited(std::string_view text, std::string_view opening, std::string_view closing);

// The words with one space between them, none before punctuation that
// begins a word ("dogs , cats" gives "dogs, cats").
std::string join_words(std::string_view text);

}  // namespace morvel::voice
