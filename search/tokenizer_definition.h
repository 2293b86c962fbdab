// What a tokenizer.json file defines, read into plain records before any
// table is built: the added tokens, the normaliser and pre-tokeniser steps,
// the BPE model's vocabulary and merges, the template that adds special
// tokens, and the truncation and padding when the file sets them.
//
//   MORVEL_TRY(TokenizerDefinition def, read_tokenizer_file(path));
//
// Only the kinds of steps the encoder carries out are accepted; any other
// kind fails the reading with its name, so a file is never encoded by rules
// it does not state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "search/vocabulary.h"

namespace morvel::search::tokenizer {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;  // only where no word character touches it
  bool lstrip = false;       // takes the white space before it
  bool rstrip = false;       // takes the white space after it
  bool normalized = false;   // matched in the normalised text, not the original
  bool special = false;
};

// Normalisers, applied in order to every piece of text between added tokens.
struct ReplaceNormalizer {
  std::string pattern;  // a literal text
  std::string content;
};
struct PrependNormalizer {
  std::string prepend;  // put before a non-empty piece
};
struct LowercaseNormalizer {};
struct NfcNormalizer {};
struct NfkcNormalizer {};
using Normalizer =
    std::variant<ReplaceNormalizer, PrependNormalizer, LowercaseNormalizer, NfcNormalizer, NfkcNormalizer>;

// How a split keeps the matches of its pattern.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct SplitPreTokenizer {
  std::string pattern;  // a literal text
  SplitBehavior behavior = SplitBehavior::Removed;
  bool invert = false;  // the pieces between matches count as the matches
};
enum class PrependScheme { Always, First, Never };
struct MetaspacePreTokenizer {
  std::string replacement = "\u2581";  // one character, put in place of every space
  PrependScheme prepend_scheme = PrependScheme::Always;
  bool split = true;  // each replacement starts a new piece
};
using PreTokenizer = std::variant<SplitPreTokenizer, MetaspacePreTokenizer>;

// The merges of two tokens, highest priority first, kept flat: the left and
// right token of each one after the other in one text, so that a quarter of
// a million merges cost a few allocations rather than one each.
class MergeList {
 public:
  void reserve(size_t merges, size_t text_bytes) {
    text_.reserve(text_bytes);
    merges_.reserve(merges);
  }
  void add(std::string_view left, std::string_view right) {
    merges_.push_back({text_.size(), static_cast<uint32_t>(left.size()), static_cast<uint32_t>(right.size())});
    text_.append(left).append(right);
  }
  size_t size() const { return merges_.size(); }
  std::string_view left(size_t rank) const { return {text_.data() + merges_[rank].at, merges_[rank].left_size}; }
  std::string_view right(size_t rank) const {
    return {text_.data() + merges_[rank].at + merges_[rank].left_size, merges_[rank].right_size};
  }
  // The left token, then the right.
  std::string_view joined(size_t rank) const {
    return {text_.data() + merges_[rank].at, size_t{merges_[rank].left_size} + merges_[rank].right_size};
  }

 private:
  struct Merge {
    uint64_t at = 0;  // where its left token starts in text_
    uint32_t left_size = 0;
    uint32_t right_size = 0;
  };
  std::string text_;
  std::vector<Merge> merges_;
};

struct BpeDefinition {
  Vocabulary vocab;  // a token listed twice keeps its later id
  MergeList merges;
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;  // a whole piece found in the vocabulary is one token
};

// One item of a single-sequence template: the text's own ids, or the ids of
// a named special token.
struct TemplateItem {
  bool sequence = false;  // the text's ids ("A")
  std::string special;    // else the special token's name
};
struct TemplateDefinition {
  std::vector<TemplateItem> single;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> special_tokens;  // name → ids
};

enum class Direction { Left, Right };

// The most ids an encoding may be truncated or padded to: only the first 64
// ever reach the text model. A file asking for more is refused when it is
// read, since every query would ask memory for that many ids.
inline constexpr size_t kLongestEncoding = 64;

struct TruncationDefinition {
  size_t max_length = 0;
  Direction direction = Direction::Right;  // which end is cut
  bool only_second = false;                // cuts only a second sequence, which a single text lacks
};

struct PaddingDefinition {
  std::optional<size_t> fixed;  // pad to this length; none pads to the text's own length
  Direction direction = Direction::Right;
  std::optional<size_t> multiple_of;
  uint32_t pad_id = 0;
};

struct TokenizerDefinition {
  std::vector<AddedToken> added_tokens;
  std::vector<Normalizer> normalizers;       // empty: none
  std::vector<PreTokenizer> pre_tokenizers;  // empty: the whole piece is one word
  BpeDefinition model;
  std::optional<TemplateDefinition> post_processor;
  std::optional<TruncationDefinition> truncation;
  std::optional<PaddingDefinition> padding;
};

// Reads the file whole and then its definition. The errors say what was
// wrong ("the normalizer type \"NFD\" is not supported", "the file is not
// valid JSON: …"); the caller adds which file.
Result<TokenizerDefinition> read_tokenizer_file(const std::filesystem::path& path);

}  // namespace morvel::search::tokenizer
