/*
 * Holds a set of 64-bit ids either as a bitmap of 64-bit words starting at a base word or as a
 * sorted list, and connects it to SQLite through two registered functions. Builder::add grows a
 * bitmap while the ids' span stays within the allowance, and otherwise switches for good to an
 * unsorted list. finish() consumes the builder, trimming empty words or sorting and dropping
 * repeats. Each set operation walks ids() of at least one set and feeds a fresh Builder.
 * gather_photos binds a Builder as a pointer so photo_gather fills it row by row inside one
 * statement, and photo_in reads a PhotoSet bound the same way.
 */
#include "db/photo_set.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

namespace morvel::db {

// Puts a comma before every id but the first, telling the first by the text still being only "[":
// {4, -2} gives "[4,-2]" and an empty span gives "[]".
std::string json_ids(std::span<const int64_t> ids) {
  std::string text = "[";
  for (int64_t id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  return text + "]";
}
namespace {

// Type tags for sqlite3_bind_pointer: sqlite3_value_pointer hands the pointer back only to a
// caller asking with the same tag, so a set is never read as a builder or the reverse.
constexpr const char* kSetType = "morvel.photo_set";
constexpr const char* kBuilderType = "morvel.photo_set_builder";

// A bitmap is kept while it takes no more than one word per id, or this
// many words in all (1 MiB), whichever allows more.
constexpr uint64_t kSmallBitmapWords = uint64_t{1} << 17;

// Example: 1000 ids may span 131072 words (8388608 consecutive ids), while 200000 ids may span
// 200000 words.
uint64_t bitmap_words_allowed(uint64_t ids) { return std::max(kSmallBitmapWords, ids); }

// The word of a bitmap that holds `id`, counting from the word of id 0.
int64_t word_of(int64_t id) { return id >> 6; }  // rounds down, also below 0

}  // namespace

// added_ counts this id before the check, so the allowance already includes it. The first id makes
// a one-word bitmap at its own word, and later ids widen it downwards or upwards. Once the words
// from lowest to highest would exceed the allowance, the ids held so far move to the list and
// every later id is only appended.
void PhotoSet::Builder::add(int64_t id) {
  ++added_;
  if (listing_) {
    listed_.push_back(id);
    return;
  }
  const int64_t word = word_of(id);
  if (bits_.empty()) {
    base_ = word;
    bits_.assign(1, 0);
  }
  const int64_t top = base_ + static_cast<int64_t>(bits_.size()) - 1;
  const int64_t low = std::min(base_, word);
  const int64_t high = std::max(top, word);
  // The span in words, as unsigned: ids far apart cannot overflow it.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span > bitmap_words_allowed(added_)) {
    to_list();
    listed_.push_back(id);
    return;
  }
  // Example: base_ 100 with 4 words and an id in word 98 gives grow 4 and a new base of 96, unless
  // that would exceed the allowance; the base is then as low as the allowance lets it, and never
  // above `word`, since the span already fit.
  if (word < base_) {
    // Room below, as much again as there is, so ids arriving downwards
    // move the bitmap only now and then.
    const int64_t grow = std::max(base_ - word, static_cast<int64_t>(bits_.size()));
    const int64_t new_base = std::max(base_ - grow, high - static_cast<int64_t>(bitmap_words_allowed(added_)) + 1);
    bits_.insert(bits_.begin(), static_cast<size_t>(base_ - new_base), 0);
    base_ = new_base;
  } else if (word > top) {
    bits_.resize(std::min<size_t>(std::max(static_cast<size_t>(word - base_ + 1), bits_.size() * 2),
                                  static_cast<size_t>(bitmap_words_allowed(added_))));
  }
  // The low six bits of the id pick its bit; with the rounding-down shift this holds below 0 too,
  // e.g. -7 is word -1, bit 57.
  bits_[static_cast<size_t>(word - base_)] |= uint64_t{1} << (static_cast<uint64_t>(id) & 63);
}

// Each set bit, lowest first (bits & (bits - 1) clears the lowest), becomes the id (base_ + w) *
// 64 + bit, so the list starts ascending; later ids are appended unsorted, and finish() sorts
// them. The bitmap's memory is released.
void PhotoSet::Builder::to_list() {
  listing_ = true;
  for (size_t w = 0; w < bits_.size(); ++w)
    for (uint64_t bits = bits_[w]; bits != 0; bits &= bits - 1)
      listed_.push_back((base_ + static_cast<int64_t>(w)) * 64 + std::countr_zero(bits));
  bits_ = {};
}

// Rvalue-qualified: it moves the builder's storage into the set, so the builder is not to be used
// afterwards.
PhotoSet PhotoSet::Builder::finish() && {
  PhotoSet set;
  if (listing_) {
    std::sort(listed_.begin(), listed_.end());
    listed_.erase(std::unique(listed_.begin(), listed_.end()), listed_.end());
    set.size_ = listed_.size();
    if (set.size_ == 0) return set;
    // A list is kept only when its distinct ids would still need more words than the allowance for
    // their count; otherwise the sorted ids are fed to a fresh builder.
    const uint64_t span =
        static_cast<uint64_t>(word_of(listed_.back())) - static_cast<uint64_t>(word_of(listed_.front())) + 1;
    if (span > bitmap_words_allowed(set.size_)) {
      set.sorted_ = std::move(listed_);
      return set;
    }
    // Close enough together after all: a bitmap.
    Builder again;
    for (int64_t id : listed_) again.add(id);
    return std::move(again).finish();
  }
  // Zero words at either end, left by growth ahead of need, are dropped, and low_ becomes the
  // first id of the first non-empty word; a bitmap with no bit set gives the empty set.
  const auto first = std::find_if(bits_.begin(), bits_.end(), [](uint64_t w) { return w != 0; });
  if (first == bits_.end()) return set;
  const auto last = std::find_if(bits_.rbegin(), bits_.rend(), [](uint64_t w) { return w != 0; }).base();
  set.low_ = (base_ + static_cast<int64_t>(first - bits_.begin())) * 64;
  set.bits_.assign(first, last);
  for (uint64_t w : set.bits_) set.size_ += static_cast<size_t>(std::popcount(w));
  return set;
}

PhotoSet::PhotoSet(const std::vector<int64_t>& ids) {
  Builder builder;
  for (int64_t id : ids) builder.add(id);
  *this = std::move(builder).finish();
}

// For a bitmap, the offset from low_ is taken as unsigned so a far id such as INT64_MAX cannot
// overflow, and an offset past the last word answers false. A list is searched by binary search,
// and an empty set has neither and answers false.
bool PhotoSet::contains(int64_t id) const {
  if (!bits_.empty()) {
    if (id < low_) return false;
    const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(low_);
    return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1) != 0;
  }
  return std::binary_search(sorted_.begin(), sorted_.end(), id);
}

std::vector<int64_t> PhotoSet::ids() const {
  if (bits_.empty()) return sorted_;
  std::vector<int64_t> out;
  out.reserve(size_);
  for (size_t word = 0; word < bits_.size(); ++word)
    for (uint64_t w = bits_[word]; w != 0; w &= w - 1)
      out.push_back(low_ + static_cast<int64_t>(word * 64 + static_cast<size_t>(std::countr_zero(w))));
  return out;
}

// Walks the smaller set's ids and tests each in the larger, so the work follows the smaller size;
// on equal sizes `a` is walked.
PhotoSet PhotoSet::intersection(const PhotoSet& a, const PhotoSet& b) {
  const PhotoSet& small = a.size() <= b.size() ? a : b;
  const PhotoSet& large = a.size() <= b.size() ? b : a;
  Builder both;
  for (int64_t id : small.ids())
    if (large.contains(id)) both.add(id);
  return std::move(both).finish();
}

// Ids found in both sets are dropped as repeats by finish().
PhotoSet PhotoSet::set_union(const PhotoSet& a, const PhotoSet& b) {
  Builder either;
  for (int64_t id : a.ids()) either.add(id);
  for (int64_t id : b.ids()) either.add(id);
  return std::move(either).finish();
}

PhotoSet PhotoSet::without(const PhotoSet& other) const {
  Builder kept;
  for (int64_t id : ids())
    if (!other.contains(id)) kept.add(id);
  return std::move(kept).finish();
}

// The select becomes the body of a one-column CTE whose every row passes through photo_gather. Its
// placeholders take `values` at positions 1 to n and the builder goes at n + 1, so the select must
// not number a placeholder beyond n. The builder lives on this frame for the whole run, and
// added() is read before finish() consumes it.
Result<GatheredPhotos> gather_photos(Connection& conn, std::string_view select, std::span<const SqlValue> values) {
  PhotoSet::Builder builder;
  MORVEL_TRY(auto stmt, conn.prepare("WITH gathered(id) AS (" + std::string(select) +
                                     ") SELECT photo_gather(?, id) FROM gathered"));
  int pos = 1;
  for (const SqlValue& v : values) stmt.bind(pos++, v);
  stmt.bind_pointer(pos, &builder, kBuilderType);
  MORVEL_TRY_VOID(stmt.run());
  const uint64_t rows = builder.added();
  return GatheredPhotos{std::move(builder).finish(), rows};
}

Statement& bind_photo_set(Statement& stmt, int pos, const PhotoSet& set) {
  return stmt.bind_pointer(pos, &set, kSetType);
}

// Registers photo_in and then photo_gather, stopping at the first failure and returning its code;
// SQLITE_DIRECTONLY keeps both out of triggers, views and schema expressions.
int add_photo_set_functions(sqlite3* db) {
  auto test = [](sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* set = static_cast<const PhotoSet*>(sqlite3_value_pointer(args[0], kSetType));
    if (!set) return sqlite3_result_error(ctx, "photo_in: no photo set bound", -1);
    // A value of any type other than INTEGER answers 0 without a lookup, so 7.0 or '7' is not
    // found.
    sqlite3_result_int(ctx, sqlite3_value_type(args[1]) == SQLITE_INTEGER &&
                                set->contains(sqlite3_value_int64(args[1])));
  };
  // Not deterministic: the same pointer may stand for another set in the
  // next statement, so no result may be kept between statements.
  int rc = sqlite3_create_function_v2(db, "photo_in", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, test, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  auto step = [](sqlite3_context* ctx, int, sqlite3_value** args) {
    auto* builder = static_cast<PhotoSet::Builder*>(sqlite3_value_pointer(args[0], kBuilderType));
    if (!builder) return sqlite3_result_error(ctx, "photo_gather: no photo set builder bound", -1);
    // Values that are not integers are skipped without being counted in added(), so gather_photos'
    // row count leaves them out.
    if (sqlite3_value_type(args[1]) != SQLITE_INTEGER) return;
    // bad_alloc becomes SQLite's out-of-memory error rather than unwinding through SQLite's C
    // frames.
    try {
      builder->add(sqlite3_value_int64(args[1]));
    } catch (const std::bad_alloc&) {
      sqlite3_result_error_nomem(ctx);
    }
  };
  // The aggregate always answers NULL; the gathered ids live in the builder.
  auto final = [](sqlite3_context* ctx) { sqlite3_result_null(ctx); };
  return sqlite3_create_function_v2(db, "photo_gather", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, step,
                                    final, nullptr);
}

}  // namespace morvel::db
