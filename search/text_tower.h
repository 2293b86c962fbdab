// The text side of the image and text model, as far as search reads it
// without running the model: the tokenizer's look-up of one token and the
// vocabulary's whole words, which spelling correction compares a query's
// words against.
//
//   TextTower tower = text_tower_from_vocabulary({{"\u2581beach", 7}, ...});
//   tower.token_id("\u2581beach");   // 7
//
// A tower is shared read-only by the searches that hold its slot's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvel::search {

// The mark the tokenizer puts before a token that starts a word.
inline constexpr std::string_view kWordStart = "\u2581";

// A whole word of the vocabulary; smaller token ids (more frequent words)
// weigh more.
struct KnownWord {
  std::string word;
  uint64_t weight = 0;

  bool operator==(const KnownWord&) const = default;
};

struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Token text to token id, added tokens included.
using TokenIds = std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>>;

struct TextTower {
  TokenIds token_ids;
  std::vector<KnownWord> known_words;  // in no particular order

  // The id of one token text, or none when the vocabulary lacks it.
  std::optional<uint32_t> token_id(std::string_view token) const;
};

// Every token made of the word-start mark and at least three lower-case
// letters gives its word, weighing the vocabulary's size minus its id.
std::vector<KnownWord> known_words_from(const TokenIds& vocabulary);

// A tower holding only its vocabulary and the words drawn from it.
TextTower text_tower_from_vocabulary(TokenIds vocabulary);

}  // namespace morvel::search
