/*
 * Keeps token texts and ids in three flat arrays: every text appended to one string, one entry per
 * token with its text's start, length and id, and a linear-probing index of 64-bit slots that
 * point into the entries. Lookups probe from the hash and compare text only where the stored hash
 * agrees. Entries keep the order they were added in.
 */
#include "search/vocabulary.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace morvel::search::tokenizer {
namespace {

// Only 32 bits of the hash are kept: the low bits choose where probing starts, and the whole 32
// are stored in the slot so most mismatches skip the text comparison.
uint32_t hash_of(std::string_view token) { return static_cast<uint32_t>(std::hash<std::string_view>{}(token)); }
// Entry 2 with hash 0xABCD1234 packs to 0xABCD123400000003; the +1 keeps entry 0 apart from the
// empty value 0, and entry_in takes it off again.
uint64_t slot_for(uint32_t hash, size_t entry) { return static_cast<uint64_t>(hash) << 32 | (entry + 1); }
uint32_t hash_in(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
size_t entry_in(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFFu) - 1; }

}  // namespace

Vocabulary::Vocabulary(std::initializer_list<std::pair<std::string_view, uint32_t>> entries) {
  size_t bytes = 0;
  for (const auto& [token, id] : entries) bytes += token.size();
  reserve(entries.size(), bytes);
  for (const auto& [token, id] : entries) assign(token, id);
}

void Vocabulary::reserve(size_t tokens, size_t text_bytes) {
  text_.reserve(text_bytes);
  entries_.reserve(tokens);
  // bit_ceil keeps the size a power of two, so masking with size minus one wraps the probe: 4
  // tokens reserve 8 slots.
  if (slots_.size() < 2 * tokens) grow_index(std::bit_ceil(2 * tokens));
}

size_t Vocabulary::slot_of(std::string_view token, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The probe ends only at a matching or empty slot, so it needs an index that is not empty and
  // never full.
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == kEmpty || (hash_in(slot) == hash && text_of(entry_in(slot)) == token)) return at;
  }
}

void Vocabulary::grow_index(size_t slots) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(slots, kEmpty);
  const size_t mask = slots - 1;
  // Stored hashes let entries move without rehashing their text, and entry numbers stay valid
  // because entries_ and text_ are untouched.
  for (uint64_t slot : old) {
    if (slot == kEmpty) continue;
    size_t at = hash_in(slot) & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

bool Vocabulary::emplace(std::string_view token, uint32_t id) {
  // From no index the first token grows it to 16 slots; at 16 the ninth token (2*9 > 16) doubles
  // it to 32, so at least half the slots stay empty.
  if (2 * (entries_.size() + 1) > slots_.size()) grow_index(std::max<size_t>(16, 2 * slots_.size()));
  const uint32_t hash = hash_of(token);
  const size_t at = slot_of(token, hash);
  if (slots_[at] != kEmpty) return false;
  slots_[at] = slot_for(hash, entries_.size());
  entries_.push_back({text_.size(), static_cast<uint32_t>(token.size()), id});
  text_.append(token);
  return true;
}

void Vocabulary::assign(std::string_view token, uint32_t id) {
  if (emplace(token, id)) return;
  // A token already present keeps its place in entries_, and only its id changes.
  entries_[entry_in(slots_[slot_of(token, hash_of(token))])].id = id;
}

std::optional<uint32_t> Vocabulary::find(std::string_view token) const {
  // With no slots the mask would be size minus one of zero, so slot_of cannot be used.
  if (slots_.empty()) return std::nullopt;
  const uint64_t slot = slots_[slot_of(token, hash_of(token))];
  if (slot == kEmpty) return std::nullopt;
  return entries_[entry_in(slot)].id;
}

}  // namespace morvel::search::tokenizer
