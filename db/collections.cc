/*
 * Stores and reads memories, which are named, ordered sets of photos kept in the collection and
 * collection_photo tables. Names pass through validate_memory_name before create and rename, and
 * lookups normalise with join_words too, so names are always compared in their stored form. A
 * memory is ordered either by capture time (newest, oldest) or by collection_photo.position (own).
 * set_collection_order and move_in_collection write positions from the order currently shown,
 * inside a transaction, via collection_order_ids and write_collection_positions.
 */
#include "db/collections.h"

#include <algorithm>
#include <unordered_set>

#include "db/names.h"
#include "db/photos.h"

#include "db/rows.h"

namespace morvel::db {
namespace {

std::string_view sort_clause(CollectionSort sort) {
  switch (sort) {
    case CollectionSort::Oldest:
      // Capture time when known, else the file's mtime converted from nanoseconds to seconds; the
      // id settles ties so the order is total.
      return "coalesce(p.captured_at, p.mtime_ns / 1000000000) ASC, p.id ASC";
    case CollectionSort::Own:
      // Photos placed apart on two computers can share a position, and each
      // computer numbers its photos its own way: the content breaks the tie
      // alike everywhere (search's own order does the same).
      return "cp.position, p.hash, p.id";
    case CollectionSort::Newest:
      break;
  }
  // Newest is also what any value outside the enum gets.
  return "coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC";
}

Result<std::string> validate_memory_name(std::string_view name) {
  // Normalising first means the empty check, the NUL check and the length limit all apply to the
  // name as it will be stored.
  std::string normal = join_words(name);
  if (normal.empty()) return fail("a memory needs a name");
  if (holds_nul(normal)) return fail("a memory's name holds a NUL character; remove it and name it again");
  if (char_count(normal) > MEMORY_NAME_LIMIT)
    return fail("a memory's name is at most " + std::to_string(MEMORY_NAME_LIMIT) + " characters");
  return normal;
}

Result<std::vector<int64_t>> read_ids(Statement& stmt) {
  return collect_rows(stmt, [](const Row& r) { return r.int64(0); });
}

// Where the moving photos go in the order without them (`rest_size` long),
// given how many rest photos stand before the first and the last moving one.
size_t insertion_place(MovePosition to, size_t rest_before_first, size_t rest_before_last, size_t rest_size) {
  switch (to) {
    case MovePosition::Start:
      return 0;
    case MovePosition::Earlier:
      // Earlier moves the block back past one rest photo: with 3 rest photos before the first
      // moving one it goes to place 2, and at 0 it stays at the start.
      return rest_before_first == 0 ? 0 : rest_before_first - 1;
    case MovePosition::Later:
      // Later moves the block past one more rest photo, capped at the end: with 4 rest photos in
      // all and rest_before_last 3, min(4, 4) = 4, the very end.
      return std::min(rest_before_last + 1, rest_size);
    case MovePosition::End:
      break;
  }
  return rest_size;
}

}  // namespace

std::string_view collection_sort_word(CollectionSort sort) {
  switch (sort) {
    case CollectionSort::Oldest:
      return "oldest";
    case CollectionSort::Own:
      return "own";
    case CollectionSort::Newest:
      break;
  }
  // Newest, and any value outside the enum, give "newest", which is also what
  // collection_sort_from_stored reads unknown words as.
  return "newest";
}

CollectionSort collection_sort_from_stored(std::string_view stored) {
  if (stored == "own") return CollectionSort::Own;
  if (stored == "oldest") return CollectionSort::Oldest;
  return CollectionSort::Newest;
}

std::optional<CollectionSort> parse_collection_order(std::string_view word) {
  if (word == "newest") return CollectionSort::Newest;
  if (word == "oldest") return CollectionSort::Oldest;
  if (word == "own") return CollectionSort::Own;
  return std::nullopt;
}

Result<std::optional<int64_t>> collection_id_by_name(Connection& conn, std::string_view name) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM collection WHERE name = ?1"));
  // The name is normalised as stored names are, so a differently spaced name finds the same
  // memory.
  stmt.bind(1, std::string_view(join_words(name)));
  return first_row(stmt, [](const Row& r) { return r.int64(0); });
}

Result<int64_t> create_collection(Connection& conn, std::string_view name, int64_t now) {
  MORVEL_TRY(std::string normal, validate_memory_name(name));
  // An existing memory of that name is reported by name before any insert is tried.
  MORVEL_TRY(auto existing, collection_id_by_name(conn, normal));
  if (existing) return fail("there is already a memory called " + normal);
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO collection (name, created_at) VALUES (?1, ?2) RETURNING id"));
  stmt.bind(1, std::string_view(normal)).bind(2, now);
  MORVEL_TRY(auto id, first_row(stmt, [](const Row& r) { return r.int64(0); }));
  // RETURNING hands back the new id as a row; a statement that yields none is an error.
  if (!id) return fail("Query returned no rows");
  MORVEL_TRY_VOID(stmt.run());
  return *id;
}

Result<std::string> rename_collection(Connection& conn, int64_t id, std::string_view name) {
  MORVEL_TRY(std::string normal, validate_memory_name(name));
  MORVEL_TRY(auto existing, collection_id_by_name(conn, normal));
  // A memory renamed to its own name, perhaps spaced differently, finds itself and passes.
  if (existing && *existing != id) return fail("there is already a memory called " + normal);
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE collection SET name = ?2 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, std::string_view(normal));
  MORVEL_TRY_VOID(stmt.run());
  // No changed row means no memory has this id.
  if (conn.changes() == 0) return fail("no such memory");
  return normal;
}

Result<int64_t> delete_collection(Connection& conn, int64_t id) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM collection WHERE id = ?1"));
  stmt.bind(1, id);
  MORVEL_TRY_VOID(stmt.run());
  // Answers how many rows were deleted, so 0 tells the caller there was no such memory.
  return conn.changes();
}

Result<int64_t> add_to_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids, int64_t now) {
  // One transaction covers the existence check and every insert.
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(auto found, conn.query_int64("SELECT 1 FROM collection WHERE id = ?1", std::vector<SqlValue>{id}));
  if (!found) return fail("no such memory");
  // Each photo gets max(position) + 1 at the moment of its insert, so photos added together follow
  // one another in the order given: with positions 1..3, two new photos get 4 and 5. An empty
  // memory starts at 1.
  MORVEL_TRY(auto stmt, conn.prepare(
                            "INSERT OR IGNORE INTO collection_photo (collection_id, photo_id, added_at, position)\n"
                            "    SELECT ?1, id, ?3,\n"
                            "    (SELECT coalesce(max(position), 0) + 1 FROM collection_photo\n"
                            "    WHERE collection_id = ?1)\n"
                            "    FROM photo WHERE id = ?2 AND " +
                            std::string(kFolderShown)));
  int64_t added = 0;
  for (int64_t photo : photo_ids) {
    stmt.bind(1, id).bind(2, photo).bind(3, now);
    MORVEL_TRY_VOID(stmt.run());
    // changes() is 0 for a row INSERT OR IGNORE skipped or an id the SELECT filtered out, so only
    // new rows are counted.
    added += conn.changes();
    MORVEL_TRY_VOID(stmt.reset());
  }
  MORVEL_TRY_VOID(tx.commit());
  return added;
}

Result<int64_t> remove_from_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM collection_photo WHERE collection_id = ?1 AND photo_id = ?2"));
  int64_t removed = 0;
  for (int64_t photo : photo_ids) {
    stmt.bind(1, id).bind(2, photo);
    MORVEL_TRY_VOID(stmt.run());
    // An id not in the memory deletes nothing and adds 0.
    removed += conn.changes();
    MORVEL_TRY_VOID(stmt.reset());
  }
  MORVEL_TRY_VOID(tx.commit());
  return removed;
}

Result<std::optional<CollectionSort>> collection_sort(Connection& conn, int64_t id) {
  MORVEL_TRY(auto stored, conn.query_text("SELECT sort FROM collection WHERE id = ?1", std::vector<SqlValue>{id}));
  // A missing memory is an empty optional rather than an error; callers turn it into "no such
  // memory".
  if (!stored) return std::optional<CollectionSort>();
  return std::optional<CollectionSort>(collection_sort_from_stored(*stored));
}

Result<std::vector<int64_t>> collection_order_ids(Connection& conn, int64_t id, CollectionSort sort) {
  std::string sql =
      "SELECT p.id FROM collection_photo cp JOIN photo p ON p.id = cp.photo_id\n"
      "    WHERE cp.collection_id = ?1 ORDER BY ";
  // ORDER BY cannot take a bound parameter, so the clause is appended as text, and it only ever
  // comes from sort_clause's fixed strings.
  sql += sort_clause(sort);
  MORVEL_TRY(auto stmt, conn.prepare(sql));
  stmt.bind(1, id);
  return read_ids(stmt);
}

Result<void> write_collection_positions(Connection& conn, int64_t id, std::span<const int64_t> photo_ids) {
  MORVEL_TRY(auto stmt,
             conn.prepare("UPDATE collection_photo SET position = ?3 WHERE collection_id = ?1 AND photo_id = ?2"));
  for (size_t i = 0; i < photo_ids.size(); ++i) {
    // Positions are dense and start at 1: the i-th id gets i + 1. An id not in the memory updates
    // no row.
    stmt.bind(1, id).bind(2, photo_ids[i]).bind(3, static_cast<int64_t>(i + 1));
    MORVEL_TRY_VOID(stmt.run());
    MORVEL_TRY_VOID(stmt.reset());
  }
  return {};
}

Result<void> set_collection_order(Connection& conn, int64_t id, CollectionSort sort) {
  MORVEL_TRY(auto current, collection_sort(conn, id));
  if (!current) return fail("no such memory");
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // The own order starts as the order the person last saw.
  if (sort == CollectionSort::Own && *current != CollectionSort::Own) {
    // Positions are rebuilt from the order the memory was shown in before the switch; switching
    // away from own leaves the stored positions untouched.
    MORVEL_TRY(auto ids, collection_order_ids(conn, id, *current));
    MORVEL_TRY_VOID(write_collection_positions(conn, id, ids));
  }
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE collection SET sort = ?2 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, collection_sort_word(sort));
  MORVEL_TRY_VOID(stmt.run());
  return tx.commit();
}

Result<std::vector<int64_t>> move_in_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids,
                                                MovePosition to) {
  MORVEL_TRY(auto current_sort, collection_sort(conn, id));
  if (!current_sort) return fail("no such memory");
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(auto current, collection_order_ids(conn, id, *current_sort));
  // Ids that are not in the memory never match below, so they are simply dropped.
  std::unordered_set<int64_t> wanted(photo_ids.begin(), photo_ids.end());

  // The moving photos keep the memory's order, not the order they were given in.
  std::vector<int64_t> moving, rest;
  size_t rest_before_first = 0, rest_before_last = 0;
  for (int64_t photo : current) {
    if (wanted.contains(photo)) {
      // rest_before_first is fixed at the first moving photo; rest_before_last is overwritten at
      // each one, so it ends as the count before the last.
      if (moving.empty()) rest_before_first = rest.size();
      rest_before_last = rest.size();
      moving.push_back(photo);
    } else {
      rest.push_back(photo);
    }
  }
  // With no moving photo the order is kept, but positions are still written and the memory is
  // still switched to own.
  std::vector<int64_t> order = current;
  if (!moving.empty()) {
    // For A M B C M D moving both M: rest is A B C D, rest_before_first 1, rest_before_last 3.
    // Later gives place 4, so A B C D M M; Earlier gives 0, so M M A B C D.
    size_t place = insertion_place(to, rest_before_first, rest_before_last, rest.size());
    order.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(place));
    order.insert(order.end(), moving.begin(), moving.end());
    order.insert(order.end(), rest.begin() + static_cast<std::ptrdiff_t>(place), rest.end());
  }
  MORVEL_TRY_VOID(write_collection_positions(conn, id, order));
  // Every move, even one that changes nothing, leaves the memory in its own order.
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE collection SET sort = 'own' WHERE id = ?1"));
  stmt.bind(1, id);
  MORVEL_TRY_VOID(stmt.run());
  MORVEL_TRY_VOID(tx.commit());
  return order;
}

Result<std::vector<CollectionSummary>> list_collections(Connection& conn) {
  // The photos of a folder being removed are in no memory's count or cover,
  // as in no search.
  const std::string shown = "p." + std::string(kFolderShown);
  // The count and the cover are computed per memory by subqueries; the cover is picked newest
  // first whatever the memory's sort.
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT c.id, c.name, c.created_at, c.sort,\n"
                            "    (SELECT count(*) FROM collection_photo cp JOIN photo p ON p.id = cp.photo_id\n"
                            "    WHERE cp.collection_id = c.id AND " + shown + "),\n"
                            "    (SELECT cp.photo_id FROM collection_photo cp JOIN photo p ON p.id = cp.photo_id\n"
                            "    WHERE cp.collection_id = c.id AND " + shown + "\n"
                            "    ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC\n"
                            "    LIMIT 1)\n"
                            "    FROM collection c\n"
                            "    ORDER BY c.name COLLATE NOCASE"));
  return collect_rows(stmt, [](const Row& r) -> Result<CollectionSummary> {
    CollectionSummary c;
    MORVEL_TRY(c.id, r.int64(0));
    MORVEL_TRY(c.name, r.text(1));
    MORVEL_TRY(c.created_at, r.int64(2));
    MORVEL_TRY(std::string sort, r.text(3));
    c.sort = collection_sort_from_stored(sort);
    MORVEL_TRY(c.photo_count, r.int64(4));
    // cover is null when no photo of the memory is shown.
    MORVEL_TRY(c.cover, r.opt_int64(5));
    return c;
  });
}

Result<std::vector<std::pair<int64_t, std::string>>> collections_of_photo(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT c.id, c.name FROM collection_photo cp JOIN collection c ON c.id = cp.collection_id\n"
                            "    WHERE cp.photo_id = ?1\n"
                            "    ORDER BY c.name COLLATE NOCASE"));
  stmt.bind(1, photo_id);
  return collect_rows(stmt, [](const Row& r) -> Result<std::pair<int64_t, std::string>> {
    MORVEL_TRY(int64_t id, r.int64(0));
    MORVEL_TRY(std::string name, r.text(1));
    return std::pair{id, std::move(name)};
  });
}

}  // namespace morvel::db
