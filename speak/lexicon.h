// The pronouncing dictionary: words (case matters) to phoneme strings, built
// once from the two dictionary files of the models folder and four words of
// our own, and only read afterwards.
//
//   MORVEL_TRY(Lexicon lexicon, load_dictionaries(models));
//   std::optional<std::string_view> p = lexicon_lookup(lexicon, "Hello");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace simdjson::dom {
class document;
}

namespace morvel::speak {

class Lexicon {
 public:
  Lexicon();
  Lexicon(Lexicon&&) noexcept;
  Lexicon& operator=(Lexicon&&) noexcept;
  ~Lexicon();

  // Adds the entries of one dictionary file's text, replacing those of the
  // same words. A member is an entry when its value is a text, or an object
  // whose "DEFAULT" is a text; other members are passed over. A text that is
  // not one JSON object fails with "reading a pronouncing dictionary: <the
  // reader's message>" and adds nothing. The JSON reader reads up to 64
  // bytes past the text: with that much spare capacity it is not copied.
  Result<void> add_dictionary(const std::string& json);

  // Sets one entry; both texts must outlive the lexicon (built-in words).
  void set_static(std::string_view word, std::string_view phonemes);

  // The exact word's phonemes.
  std::optional<std::string_view> find(std::string_view word) const;
  std::size_t size() const { return words_.size(); }

 private:
  // The parsed files: every word and phoneme string points into them, so
  // loading copies no text.
  std::vector<std::unique_ptr<simdjson::dom::document>> documents_;
  std::unordered_map<std::string_view, std::string_view> words_;
};

inline constexpr std::string_view kGoldDictionary = "misaki-us-gold.json";
inline constexpr std::string_view kSilverDictionary = "misaki-us-silver.json";

// Reads the gold file, then the silver file ("reading <path>: <why>"), adds
// the silver entries, then the gold ones over them, then the built-in words
// over both.
Result<Lexicon> load_dictionaries(const std::string& models);

// The phonemes of `text` as written, else of its lower-case form, else of
// that form capitalised.
std::optional<std::string_view> lexicon_lookup(const Lexicon& lexicon, std::string_view text);

}  // namespace morvel::speak
