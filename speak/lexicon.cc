/*
 * Builds a map from words to phonemes out of JSON dictionaries and answers lookups with case
 * fallbacks. The map's keys and values are string_views into parsed documents, which documents_
 * keeps alive. Built-in pairs point into static literals. A later addition replaces an earlier
 * one, and load_dictionaries uses that to lay silver, then gold, then the built-ins.
 */
#include "speak/lexicon.h"

#include <simdjson.h>

#include "speak/files.h"
#include "speak/text_case.h"

namespace morvel::speak {
namespace {

// Other spellings such as TAMWY reach these through lexicon_lookup's lower-case retry.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"morvel", "mˈɔɹvəl"},
    {"Morvel", "mˈɔɹvəl"},
    {"tamwy", "tˈæmwi"},
    {"TamWy", "tˈæmwi"},
};

Error dictionary_error(std::string message) {
  return Error(std::move(message)).context("reading a pronouncing dictionary");
}

}  // namespace

Lexicon::Lexicon() = default;
Lexicon::Lexicon(Lexicon&&) noexcept = default;
Lexicon& Lexicon::operator=(Lexicon&&) noexcept = default;
Lexicon::~Lexicon() = default;

Result<void> Lexicon::add_dictionary(const std::string& json) {
  auto document = std::make_unique<simdjson::dom::document>();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The final flag asks simdjson to copy the text only when fewer than SIMDJSON_PADDING spare
  // bytes of capacity follow it, since the parser reads that far past the end.
  if (auto error = parser.parse_into_document(*document, json.data(), json.size(),
                                              json.capacity() - json.size() < simdjson::SIMDJSON_PADDING)
                       .get(root))
    return fail(dictionary_error(simdjson::error_message(error)));
  simdjson::dom::object words;
  if (root.get(words)) return fail(dictionary_error("the dictionary is not a JSON object"));
  // Reserves for the case where every member is new. Replaced words and skipped members only leave
  // room unused.
  words_.reserve(words_.size() + words.size());
  for (auto [word, value] : words) {
    std::string_view phonemes;
    if (value.get(phonemes) != simdjson::SUCCESS) {
      simdjson::dom::object variants;
      // A value that is neither a string nor an object with a string DEFAULT is skipped, and any
      // earlier entry for that word stays.
      if (value.get(variants) || variants["DEFAULT"].get(phonemes)) continue;
    }
    words_.insert_or_assign(word, phonemes);
  }
  // Reached only after a successful parse. The views inserted above point into this document, so
  // it must live as long as the map.
  documents_.push_back(std::move(document));
  return {};
}

void Lexicon::set_static(std::string_view word, std::string_view phonemes) { words_.insert_or_assign(word, phonemes); }

std::optional<std::string_view> Lexicon::find(std::string_view word) const {
  const auto it = words_.find(word);
  if (it == words_.end()) return std::nullopt;
  return it->second;
}

Result<Lexicon> load_dictionaries(const std::string& models) {
  // Room after the text spares the JSON reader a copy.
  MORVEL_TRY(std::string gold, read_whole_file(in_folder(models, kGoldDictionary), simdjson::SIMDJSON_PADDING));
  MORVEL_TRY(std::string silver, read_whole_file(in_folder(models, kSilverDictionary), simdjson::SIMDJSON_PADDING));
  Lexicon lexicon;
  MORVEL_TRY_VOID(lexicon.add_dictionary(silver));
  MORVEL_TRY_VOID(lexicon.add_dictionary(gold));
  for (const auto& [word, phonemes] : kBuiltIn) lexicon.set_static(word, phonemes);
  return lexicon;
}

std::optional<std::string_view> lexicon_lookup(const Lexicon& lexicon, std::string_view text) {
  if (auto hit = lexicon.find(text)) return hit;
  const std::string lower = lower_case(text);
  // An already lower-case text skips this, since the same lookup just missed.
  if (lower != text)
    if (auto hit = lexicon.find(lower)) return hit;
  const std::string upper_first = capitalised(lower);
  // For "HELLO", the exact form misses and "hello" is tried. Then the capitalised form is tried,
  // but only if it differs from both.
  if (upper_first != text && upper_first != lower) return lexicon.find(upper_first);
  return std::nullopt;
}

}  // namespace morvel::speak
