#include "search/text_tower.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morvel::search {

std::optional<uint32_t> TextTower::token_id(std::string_view token) const {
  if (auto it = token_ids.find(token); it != token_ids.end()) return it->second;
  return std::nullopt;
}

std::vector<KnownWord> known_words_from(const TokenIds& vocabulary) {
  std::vector<KnownWord> words;
  for (const auto& [token, id] : vocabulary) {
    if (!token.starts_with(kWordStart)) continue;
    const std::string_view word = std::string_view(token).substr(kWordStart.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
    const auto length = static_cast<int32_t>(word.size());
    int32_t i = 0;
    size_t letters = 0;
    bool lower = true;
    while (i < length && lower) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      lower = c >= 0 && u_islower(c);
      ++letters;
    }
    if (!lower || letters < 3) continue;
    // Ids past the vocabulary's size only come from added tokens; they weigh nothing.
    const uint64_t size = vocabulary.size();
    words.push_back({std::string(word), id < size ? size - id : 0});
  }
  return words;
}

TextTower text_tower_from_vocabulary(TokenIds vocabulary) {
  TextTower tower;
  tower.known_words = known_words_from(vocabulary);
  tower.token_ids = std::move(vocabulary);
  return tower;
}

}  // namespace morvel::search
