// Photo ids gathered once in memory, for statements that test many rows
// against them: the SQL function photo_in(?, id) answers whether `id` is in
// the set bound at ? (bind_photo_set), without touching the index.
//
//   const SqlValue memory[] = {memory_id};
//   MORVEL_TRY(PhotoSet held, gather_photos(conn, "SELECT photo_id FROM collection_photo"
//                                                 " WHERE collection_id = ?", memory));
//   ... "WHERE photo_in(?1, pt.photo_id)" ... bind_photo_set(stmt, 1, held)
//
// A search tests each candidate row of a list against the photos its filter
// passes. Looking every candidate's photo row up costs a random read of the
// photo table (on a large library, a page read and decrypted), while a
// filter's photos can often be read in one pass over an index; the set makes
// each test a lookup in memory. The set must outlive every statement it is
// bound to.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

struct sqlite3;

namespace morvel::db {

// Ids as a JSON array, for "id IN (SELECT value FROM json_each(?))": a
// statement that reads the rows of a few known photos or folders, or takes a
// list of ids of any length as one value (a statement takes at most 32766).
std::string json_ids(std::span<const int64_t> ids);

class PhotoSet {
 public:
  // Collects ids in any order, repeats allowed: into a bitmap while the ids
  // lie close enough together, else into a list.
  class Builder {
   public:
    void add(int64_t id);
    // How many ids were added, repeats included.
    uint64_t added() const { return added_; }
    PhotoSet finish() &&;

   private:
    void to_list();
    std::vector<uint64_t> bits_;  // a bit per id from 64 × base_
    int64_t base_ = 0;
    std::vector<int64_t> listed_;
    bool listing_ = false;
    uint64_t added_ = 0;
  };

  PhotoSet() = default;
  // Any order; an id given twice is held once.
  explicit PhotoSet(const std::vector<int64_t>& ids);

  bool contains(int64_t id) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The ids in ascending order.
  std::vector<int64_t> ids() const;

  // The ids in both; in either; in this one and not in `other`.
  static PhotoSet intersection(const PhotoSet& a, const PhotoSet& b);
  static PhotoSet set_union(const PhotoSet& a, const PhotoSet& b);
  PhotoSet without(const PhotoSet& other) const;

 private:
  // Ids close together (the usual case: row ids handed out from 1 up) as
  // one bit each from `low_`; a set spread too thin for that as a sorted
  // list.
  std::vector<uint64_t> bits_;
  int64_t low_ = 0;
  std::vector<int64_t> sorted_;
  size_t size_ = 0;
};

// The ids that `select` (a statement of one column, with `values` for its
// placeholders) yields, collected inside the statement by photo_gather():
// on a set of a hundred thousand photos, stepping out to the caller once a
// row would cost several times the reading itself. `rows` counts the rows,
// an id named twice included (so a caller can tell that a LIMIT was met).
struct GatheredPhotos {
  PhotoSet photos;
  uint64_t rows = 0;
};
Result<GatheredPhotos> gather_photos(Connection& conn, std::string_view select, std::span<const SqlValue> values);

// Binds `set` at `pos` for photo_in(?, id). A NULL bound there instead makes
// photo_in fail the statement.
Statement& bind_photo_set(Statement& stmt, int pos, const PhotoSet& set);

// Adds to a connection photo_in(set, id): 1 when the integer `id` is in the
// bound set, else 0 (also for NULL or a value of another type); and the
// aggregate photo_gather(builder, id), which adds every integer `id` to the
// PhotoSet::Builder bound there (and answers NULL). Answers SQLite's result
// code.
int add_photo_set_functions(sqlite3* db);

}  // namespace morvel::db
