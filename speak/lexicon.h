// The pronouncing dictionary: words (case matters) to phoneme strings, built
// once from the two dictionary files of the models folder and four words of
// our own, and only read afterwards.
//
//   MORVEL_TRY(Lexicon lexicon, load_dictionaries(models));
//   std::optional<std::string_view> p = lexicon_lookup(lexicon, "Hello");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace morvel::speak {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using Lexicon = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

inline constexpr std::string_view kGoldDictionary = "misaki-us-gold.json";
inline constexpr std::string_view kSilverDictionary = "misaki-us-silver.json";

// Reads the gold file, then the silver file ("reading <path>: <why>"), adds
// the silver entries, then the gold ones over them, then the built-in words
// over both. A file that is not one JSON object fails with "reading a
// pronouncing dictionary: <the reader's message>".
Result<Lexicon> load_dictionaries(const std::string& models);

// Adds the entries of one dictionary file's text, replacing those of the same
// words. A member is an entry when its value is a text, or an object whose
// "DEFAULT" is a text; other members are passed over. The JSON reader reads
// up to 64 bytes past the text: with that much spare capacity the text is
// not copied.
Result<void> add_dictionary(Lexicon& lexicon, const std::string& json);

// The phonemes of `text` as written, else of its lower-case form, else of
// that form capitalised.
std::optional<std::string_view> lexicon_lookup(const Lexicon& lexicon, std::string_view text);

}  // namespace morvel::speak
