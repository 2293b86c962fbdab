// The token texts of a tokenizer and their ids, kept flat: every text in one
// buffer, one record a token and an open-addressing index over them, so a
// vocabulary of a quarter of a million tokens costs a few allocations rather
// than one for every token.
//
//   Vocabulary vocabulary;
//   vocabulary.assign("\u2581beach", 1234);
//   vocabulary.find("\u2581beach");                 // 1234, or none
//   for (auto [token, id] : vocabulary) { ... }     // in the order added
//
// Read-only use from any number of threads at once is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::search::tokenizer {

class Vocabulary {
 public:
  using value_type = std::pair<std::string_view, uint32_t>;

  Vocabulary() = default;
  Vocabulary(std::initializer_list<std::pair<std::string_view, uint32_t>> entries);

  // Room for `tokens` tokens holding `text_bytes` bytes in all, taken once.
  void reserve(size_t tokens, size_t text_bytes);
  // Adds the token, or gives a token already there this id.
  void assign(std::string_view token, uint32_t id);
  // Adds the token unless it is there already; true when it was added.
  bool emplace(std::string_view token, uint32_t id);

  std::optional<uint32_t> find(std::string_view token) const;
  bool contains(std::string_view token) const { return find(token).has_value(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  class const_iterator {
   public:
    const_iterator(const Vocabulary* owner, size_t at) : owner_(owner), at_(at) {}
    value_type operator*() const { return {owner_->text_of(at_), owner_->entries_[at_].id}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const Vocabulary* owner_;
    size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

 private:
  struct Entry {
    uint64_t at = 0;  // where its text starts in text_
    uint32_t size = 0;
    uint32_t id = 0;
  };
  // A slot holds the upper half of its token's hash beside the token's place
  // in entries_ plus one; 0 is an empty slot.
  static constexpr uint64_t kEmpty = 0;

  std::string_view text_of(size_t entry) const { return {text_.data() + entries_[entry].at, entries_[entry].size}; }
  // The slot that holds `token`, or the empty slot where it would go.
  size_t slot_of(std::string_view token, uint32_t hash) const;
  void grow_index(size_t slots);

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // a power of two in size, at most half full
};

}  // namespace morvel::search::tokenizer
