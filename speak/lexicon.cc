#include "speak/lexicon.h"

#include <simdjson.h>

#include "speak/files.h"
#include "speak/text_case.h"

namespace morvel::speak {
namespace {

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

Result<void> add_dictionary(Lexicon& lexicon, const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json).get(root)) return fail(dictionary_error(simdjson::error_message(error)));
  simdjson::dom::object words;
  if (root.get(words)) return fail(dictionary_error("the dictionary is not a JSON object"));
  lexicon.reserve(lexicon.size() + words.size());
  for (auto [word, value] : words) {
    std::string_view phonemes;
    if (value.get(phonemes) != simdjson::SUCCESS) {
      simdjson::dom::object variants;
      if (value.get(variants) || variants["DEFAULT"].get(phonemes)) continue;
    }
    lexicon.insert_or_assign(std::string(word), std::string(phonemes));
  }
  return {};
}

Result<Lexicon> load_dictionaries(const std::string& models) {
  // Room after the text spares the JSON reader a copy.
  MORVEL_TRY(std::string gold, read_whole_file(in_folder(models, kGoldDictionary), simdjson::SIMDJSON_PADDING));
  MORVEL_TRY(std::string silver, read_whole_file(in_folder(models, kSilverDictionary), simdjson::SIMDJSON_PADDING));
  Lexicon lexicon;
  MORVEL_TRY_VOID(add_dictionary(lexicon, silver));
  MORVEL_TRY_VOID(add_dictionary(lexicon, gold));
  for (const auto& [word, phonemes] : kBuiltIn) lexicon.insert_or_assign(std::string(word), std::string(phonemes));
  return lexicon;
}

std::optional<std::string_view> lexicon_lookup(const Lexicon& lexicon, std::string_view text) {
  auto find = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = lexicon.find(key);
    if (it == lexicon.end()) return std::nullopt;
    return it->second;
  };
  if (auto hit = find(text)) return hit;
  const std::string lower = lower_case(text);
  if (lower != text)
    if (auto hit = find(lower)) return hit;
  const std::string upper_first = capitalised(lower);
  if (upper_first != text && upper_first != lower) return find(upper_first);
  return std::nullopt;
}

}  // namespace morvel::speak
