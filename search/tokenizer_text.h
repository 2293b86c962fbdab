// The text steps of a tokenizer before its model: finding added tokens,
// normalising the text between them, and cutting it into words. Every
// function expects valid UTF-8 and keeps it valid.
//
//   AddedTokenMatcher matcher(tokens);
//   for (const Segment& s : matcher.split(text)) ...   // tokens and the text between
//   MORVEL_TRY(std::string n, normalize(piece, normalizers));
//   pre_tokenize({n, true}, pre_tokenizers, words);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "search/tokenizer_definition.h"

namespace morvel::search::tokenizer {

// A piece of text, cut where an added token was found: either the token's id
// or the text between tokens, never empty.
struct Segment {
  std::string_view text;
  size_t offset = 0;  // where it starts in the text that was split
  std::optional<uint32_t> id;
};

// Finds added tokens in a text: at each place the longest token starting
// there, the leftmost place first, as a single pass over the text. A
// single-word token touching a word character is passed over; an lstrip or
// rstrip token takes the white space beside it.
class AddedTokenMatcher {
 public:
  struct Pattern {
    std::string text;
    uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
  };
  explicit AddedTokenMatcher(std::span<const Pattern> patterns);

  // The text cut at every token found; the segments cover it in order.
  std::vector<Segment> split(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> next;  // sorted by byte
    int32_t pattern = -1;                                  // a pattern ending here
  };
  // The longest pattern starting at `at`, as (pattern, end), or none.
  std::optional<std::pair<size_t, size_t>> longest_at(std::string_view text, size_t at) const;

  std::vector<Pattern> patterns_;
  std::vector<Node> trie_;
};

// Applies the normalisers in order.
Result<std::string> normalize(std::string_view text, std::span<const Normalizer> normalizers);

// A word on its way through the pre-tokenisers. `at_start` says it begins
// where the encoded text began, which a Metaspace step that prepends only to
// the first word asks.
struct Piece {
  std::string text;
  bool at_start = false;
};

// Cuts the piece into words with every pre-tokeniser in turn; empty words are
// left out. Without pre-tokenisers the piece is one word.
void pre_tokenize(Piece piece, std::span<const PreTokenizer> pre_tokenizers, std::vector<Piece>& out);

}  // namespace morvel::search::tokenizer
