#include "search/bpe.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <queue>

#include "core/parallel.h"

namespace morvel::search::tokenizer {
namespace {

uint64_t pair_key(uint32_t left, uint32_t right) { return static_cast<uint64_t>(left) << 32 | right; }

// Bytes of the UTF-8 character that starts with `lead` (text is valid UTF-8).
size_t char_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::optional<uint32_t> Bpe::find(std::string_view token) const {
  auto id = vocabulary_->find(token);
  if (!id) return std::nullopt;
  if (!added_only_->empty() && added_only_->contains(token)) return std::nullopt;
  return id;
}

size_t Bpe::slot_of(uint64_t pair) const {
  const size_t mask = merges_.size() - 1;
  // Fibonacci hashing spreads ids that differ only in their low bits.
  for (size_t at = (pair * 0x9E3779B97F4A7C15ull) >> 32 & mask;; at = (at + 1) & mask) {
    const MergeSlot& slot = merges_[at];
    if (slot.merge.rank == kNoRank || slot.pair == pair) return at;
  }
}

const Bpe::Merge* Bpe::merge_of(uint32_t left, uint32_t right) const {
  if (merges_.empty()) return nullptr;
  const MergeSlot& slot = merges_[slot_of(pair_key(left, right))];
  return slot.merge.rank == kNoRank ? nullptr : &slot.merge;
}

Result<Bpe::MergeIds> Bpe::ids_of(const MergeList& merges, size_t rank, std::string& scratch) const {
  const std::string_view left = merges.left(rank), right = merges.right(rank);
  auto named = [&] { return in_quotes(std::string(left) + " " + std::string(right)); };
  auto left_id = find(left);
  auto right_id = find(right);
  if (!left_id || !right_id) return fail("the merge " + named() + " names a token missing from the vocabulary");
  // The right part carries the continuing-subword prefix, which the merged
  // token holds only once, before its left part.
  if (!right.starts_with(prefix_)) return fail("the merge " + named() + " lacks the continuing-subword prefix");
  std::string_view joined = merges.joined(rank);
  if (!prefix_.empty()) {
    scratch.assign(left).append(right.substr(prefix_.size()));
    joined = scratch;
  }
  auto merged_id = find(joined);
  if (!merged_id) return fail("the merge " + named() + " makes a token missing from the vocabulary");
  return MergeIds{*left_id, *right_id, *merged_id};
}

// Finding a merge's three tokens is most of the work, and each merge's are
// found apart from every other's: the merges are shared among a few
// threads, and the table is then filled in rank order on this one.
Result<void> Bpe::build_merges(const MergeList& merges) {
  const size_t count = merges.size();
  std::vector<MergeIds> ids(count);
  constexpr size_t kMostParts = 4;
  const size_t parts = count < 4096 ? 1 : kMostParts;  // a small list is not worth a thread
  std::array<std::optional<size_t>, kMostParts> first_bad{};  // each part's lowest failing rank
  run_in_parallel(parts, "tokenizer", [&](size_t part) {
    std::string scratch;
    for (size_t rank = count * part / parts, end = count * (part + 1) / parts; rank < end; ++rank) {
      Result<MergeIds> found = ids_of(merges, rank, scratch);
      if (!found) {
        first_bad[part] = rank;
        return;
      }
      ids[rank] = *found;
    }
  });
  // The error is the lowest-ranked bad merge's, as a reading in order finds.
  for (const auto& bad : first_bad) {
    if (!bad) continue;
    std::string scratch;
    MORVEL_TRY_VOID(ids_of(merges, *bad, scratch));
  }
  merges_.assign(std::bit_ceil(std::max<size_t>(16, 2 * count)), MergeSlot{});
  for (size_t rank = 0; rank < count; ++rank) {
    const uint64_t pair = pair_key(ids[rank].left, ids[rank].right);
    // A pair listed twice keeps its later rank.
    merges_[slot_of(pair)] = {pair, Merge{static_cast<uint32_t>(rank), ids[rank].merged}};
  }
  return {};
}

Result<Bpe> Bpe::build(const BpeDefinition& definition, const Vocabulary& vocabulary, const TextSet& added_only) {
  Bpe bpe(vocabulary, added_only);
  bpe.prefix_ = definition.continuing_subword_prefix.value_or("");
  bpe.suffix_ = definition.end_of_word_suffix.value_or("");
  bpe.fuse_unk_ = definition.fuse_unk;
  bpe.byte_fallback_ = definition.byte_fallback;
  bpe.ignore_merges_ = definition.ignore_merges;
  bpe.unk_token_ = definition.unk_token;
  if (bpe.unk_token_) bpe.unk_id_ = bpe.find(*bpe.unk_token_);
  for (unsigned b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    bpe.byte_tokens_[b] = bpe.find(name);
  }
  MORVEL_TRY_VOID(bpe.build_merges(definition.merges));
  return bpe;
}

Result<void> Bpe::tokenize(std::string_view word, std::vector<uint32_t>& out) const {
  if (word.empty()) return {};
  if (ignore_merges_) {
    if (auto id = find(word)) {
      out.push_back(*id);
      return {};
    }
  }
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  auto add = [&](uint32_t id) {
    const auto at = static_cast<int32_t>(symbols.size());
    if (at > 0) symbols.back().next = at;
    symbols.push_back({id, at - 1, -1, false});
  };
  std::optional<uint32_t> pending_unk;  // an unknown run not yet added
  std::string piece;
  for (size_t i = 0; i < word.size();) {
    const size_t length = std::min(char_length(static_cast<unsigned char>(word[i])), word.size() - i);
    const std::string_view c = word.substr(i, length);
    const bool first = i == 0;
    i += length;
    const bool last = i == word.size();
    std::string_view text = c;
    if ((!first && !prefix_.empty()) || (last && !suffix_.empty())) {
      piece.assign(first ? "" : prefix_).append(c).append(last ? suffix_ : "");
      text = piece;
    }
    if (auto id = find(text)) {
      if (pending_unk) add(*std::exchange(pending_unk, std::nullopt));
      add(*id);
      continue;
    }
    if (byte_fallback_) {
      bool all = true;
      for (unsigned char b : text) all = all && byte_tokens_[b].has_value();
      if (all) {
        // The byte tokens go in at once, while an unknown run before them
        // stays pending: it fuses with unknown characters after them and
        // follows them, as the model defines.
        for (unsigned char b : text) add(*byte_tokens_[b]);
        continue;
      }
    }
    if (!unk_token_) continue;  // without an unknown token the character is dropped
    if (!unk_id_) return fail("the unknown token " + in_quotes(*unk_token_) + " is not in the vocabulary");
    if (pending_unk && !fuse_unk_) add(*pending_unk);
    pending_unk = *unk_id_;
  }
  if (pending_unk) add(*pending_unk);
  merge_all(symbols);
  for (const Symbol& s : symbols)
    if (!s.gone) out.push_back(s.id);
  return {};
}

void Bpe::merge_all(std::vector<Symbol>& symbols) const {
  struct Candidate {
    uint32_t rank;
    int32_t pos;
    uint32_t id;
    // The queue serves the lowest rank first, then the leftmost position.
    bool operator<(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : pos > other.pos;
    }
  };
  std::priority_queue<Candidate> queue;
  for (size_t i = 0; i + 1 < symbols.size(); ++i)
    if (const Merge* m = merge_of(symbols[i].id, symbols[i + 1].id))
      queue.push({m->rank, static_cast<int32_t>(i), m->id});
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    if (left.gone || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    // An entry made before either side changed no longer describes the pair.
    const Merge* m = merge_of(left.id, right.id);
    if (!m || m->id != top.id) continue;
    left.id = m->id;
    right.gone = true;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.pos;
    if (left.prev >= 0)
      if (const Merge* before = merge_of(symbols[left.prev].id, left.id))
        queue.push({before->rank, left.prev, before->id});
    if (left.next >= 0)
      if (const Merge* after = merge_of(left.id, symbols[left.next].id)) queue.push({after->rank, top.pos, after->id});
  }
}

}  // namespace morvel::search::tokenizer
