#include "db/photo_set.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

namespace morvel::db {
namespace {

constexpr const char* kSetType = "morvel.photo_set";
constexpr const char* kBuilderType = "morvel.photo_set_builder";

// Ids below this are gathered into a bitmap (16 MiB of bits at most).
constexpr int64_t kBitmapIds = int64_t{1} << 27;
// A finished set keeps its bitmap while it takes no more than this many
// bits per id, or this many bits in all, whichever allows more.
constexpr uint64_t kBitsPerId = 64;
constexpr uint64_t kSmallBitmapBits = uint64_t{1} << 23;  // 1 MiB

}  // namespace

void PhotoSet::Builder::add(int64_t id) {
  ++added_;
  if (id < 0 || id >= kBitmapIds) {
    beyond_.push_back(id);
    return;
  }
  const size_t word = static_cast<size_t>(id) >> 6;
  if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
  bits_[word] |= uint64_t{1} << (id & 63);
}

PhotoSet PhotoSet::Builder::finish() && {
  PhotoSet set;
  size_t counted = 0;
  for (uint64_t w : bits_) counted += static_cast<size_t>(std::popcount(w));
  std::sort(beyond_.begin(), beyond_.end());
  beyond_.erase(std::unique(beyond_.begin(), beyond_.end()), beyond_.end());
  set.size_ = counted + beyond_.size();
  set.sorted_ = std::move(beyond_);
  const auto first = std::find_if(bits_.begin(), bits_.end(), [](uint64_t w) { return w != 0; });
  if (first == bits_.end()) return set;
  const auto last = std::find_if(bits_.rbegin(), bits_.rend(), [](uint64_t w) { return w != 0; }).base();
  const uint64_t span_bits = static_cast<uint64_t>(last - first) * 64;
  if (span_bits > std::max(kSmallBitmapBits, kBitsPerId * counted)) {
    // Spread too thin: a few ids far apart are a short list.
    std::vector<int64_t> listed;
    listed.reserve(set.size_);
    for (auto it = first; it != last; ++it)
      for (uint64_t w = *it; w != 0; w &= w - 1)
        listed.push_back(static_cast<int64_t>(static_cast<size_t>(it - bits_.begin()) * 64 +
                                              static_cast<size_t>(std::countr_zero(w))));
    listed.insert(listed.end(), set.sorted_.begin(), set.sorted_.end());
    std::sort(listed.begin(), listed.end());
    set.sorted_ = std::move(listed);
    return set;
  }
  set.low_ = static_cast<int64_t>(static_cast<size_t>(first - bits_.begin()) * 64);
  set.bits_.assign(first, last);
  return set;
}

PhotoSet::PhotoSet(const std::vector<int64_t>& ids) {
  Builder builder;
  for (int64_t id : ids) builder.add(id);
  *this = std::move(builder).finish();
}

bool PhotoSet::contains(int64_t id) const {
  if (id >= low_) {
    const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(low_);
    if (at / 64 < bits_.size()) return (bits_[at / 64] >> (at % 64) & 1) != 0;
  }
  return !sorted_.empty() && std::binary_search(sorted_.begin(), sorted_.end(), id);
}

std::vector<int64_t> PhotoSet::ids() const {
  std::vector<int64_t> out;
  out.reserve(size_);
  for (size_t word = 0; word < bits_.size(); ++word)
    for (uint64_t w = bits_[word]; w != 0; w &= w - 1)
      out.push_back(low_ + static_cast<int64_t>(word * 64 + static_cast<size_t>(std::countr_zero(w))));
  if (!bits_.empty() && !sorted_.empty()) {
    out.insert(out.end(), sorted_.begin(), sorted_.end());
    std::inplace_merge(out.begin(), out.end() - static_cast<long>(sorted_.size()), out.end());
    return out;
  }
  if (bits_.empty()) return sorted_;
  return out;
}

PhotoSet PhotoSet::intersection(const PhotoSet& a, const PhotoSet& b) {
  const PhotoSet& small = a.size() <= b.size() ? a : b;
  const PhotoSet& large = a.size() <= b.size() ? b : a;
  Builder both;
  for (int64_t id : small.ids())
    if (large.contains(id)) both.add(id);
  return std::move(both).finish();
}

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

int add_photo_set_functions(sqlite3* db) {
  auto test = [](sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* set = static_cast<const PhotoSet*>(sqlite3_value_pointer(args[0], kSetType));
    if (!set) return sqlite3_result_error(ctx, "photo_in: no photo set bound", -1);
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
    if (sqlite3_value_type(args[1]) != SQLITE_INTEGER) return;
    try {
      builder->add(sqlite3_value_int64(args[1]));
    } catch (const std::bad_alloc&) {
      sqlite3_result_error_nomem(ctx);
    }
  };
  auto final = [](sqlite3_context* ctx) { sqlite3_result_null(ctx); };
  return sqlite3_create_function_v2(db, "photo_gather", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, step,
                                    final, nullptr);
}

}  // namespace morvel::db
