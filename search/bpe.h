// The byte-pair-encoding model of a tokenizer: one word (a piece of text the
// pre-tokeniser left whole) becomes token ids by starting from its single
// characters and merging adjacent pairs, the pair whose merge ranks highest
// first, until no listed merge applies.
//
//   MORVEL_TRY(Bpe bpe, Bpe::build(definition, vocabulary, added_only));
//   MORVEL_TRY_VOID(bpe.tokenize("\u2581sunset", ids));
//
// A character missing from the vocabulary becomes its bytes' "<0xNN>" tokens
// when the model falls back to bytes, else the unknown token (runs of them
// fused into one when the model says so), else nothing. Merging uses a
// priority queue, so a word of n characters costs O(n log n), never n².
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "search/tokenizer_definition.h"
#include "search/vocabulary.h"

namespace morvel::search::tokenizer {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class Bpe {
 public:
  // `vocabulary` holds the model's own entries and may hold added tokens the
  // model lacks, listed in `added_only`, which the model never produces. Both
  // must outlive the model. Fails when a merge or its result is missing from
  // the vocabulary.
  static Result<Bpe> build(const BpeDefinition& definition, const Vocabulary& vocabulary,
                           const TextSet& added_only);

  // Appends the ids of one word. Fails only when the word needs the unknown
  // token and the vocabulary lacks it.
  Result<void> tokenize(std::string_view word, std::vector<uint32_t>& out) const;

 private:
  struct Merge {
    uint32_t rank = 0;
    uint32_t id = 0;  // of the merged token
  };
  // One slot of the merge table, open addressing keyed by the pair's ids.
  static constexpr uint32_t kNoRank = UINT32_MAX;  // marks an empty slot
  struct MergeSlot {
    uint64_t pair = 0;  // left id << 32 | right id
    Merge merge{kNoRank, 0};
  };
  // A merge's three tokens, found in the vocabulary.
  struct MergeIds {
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t merged = 0;
  };
  struct Symbol {
    uint32_t id = 0;
    int32_t prev = -1;
    int32_t next = -1;
    bool gone = false;  // merged into the symbol before it
  };

  Bpe(const Vocabulary& vocabulary, const TextSet& added_only) : vocabulary_(&vocabulary), added_only_(&added_only) {}
  std::optional<uint32_t> find(std::string_view token) const;
  // Fails naming the merge when one of its tokens is missing.
  Result<MergeIds> ids_of(const MergeList& merges, size_t rank, std::string& scratch) const;
  Result<void> build_merges(const MergeList& merges);
  // The slot that holds `pair`, or the empty slot where it would go.
  size_t slot_of(uint64_t pair) const;
  const Merge* merge_of(uint32_t left, uint32_t right) const;
  void merge_all(std::vector<Symbol>& symbols) const;

  const Vocabulary* vocabulary_;
  const TextSet* added_only_;
  std::vector<MergeSlot> merges_;  // a power of two in size, at most half full
  std::array<std::optional<uint32_t>, 256> byte_tokens_{};
  std::optional<std::string> unk_token_;
  std::optional<uint32_t> unk_id_;
  std::string prefix_;  // continuing-subword prefix, put before every character but the first
  std::string suffix_;  // end-of-word suffix, put after the last character
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

}  // namespace morvel::search::tokenizer
