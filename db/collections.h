// Memories: named sets of photos with an order of their own (the table
// `collection`). Names are normalised to single-spaced words, 1 to 80
// characters, unique without regard to ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

inline constexpr size_t MEMORY_NAME_LIMIT = 80;

// How a memory's photos are listed. The numbers are the order numbers clients use.
enum class CollectionSort { Newest = 0, Oldest = 1, Own = 2 };

// Where `move_in_collection` puts the moving photos.
enum class MovePosition { Start = 0, Earlier = 1, Later = 2, End = 3 };

// The stored word of a sort: "newest", "oldest" or "own".
std::string_view collection_sort_word(CollectionSort sort);
// A stored sort: "own" and "oldest" read as themselves, anything else as newest.
CollectionSort collection_sort_from_stored(std::string_view stored);
// An order word as a client writes it: exactly "newest", "oldest" or "own"
// (case matters, no trimming); anything else is no order.
std::optional<CollectionSort> parse_collection_order(std::string_view word);

struct CollectionSummary {
  int64_t id = 0;
  std::string name;
  int64_t created_at = 0;
  CollectionSort sort = CollectionSort::Newest;
  int64_t photo_count = 0;
  std::optional<int64_t> cover;  // the newest photo whatever the sort; none when empty
};

Result<int64_t> create_collection(Connection& conn, std::string_view name, int64_t now);
// Answers the stored (normalised) name.
Result<std::string> rename_collection(Connection& conn, int64_t id, std::string_view name);
Result<int64_t> delete_collection(Connection& conn, int64_t id);
// Adds the photos not yet in the memory (after its last position); answers how
// many. Ids of no photo, and photos whose folder is being removed, add none.
Result<int64_t> add_to_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids, int64_t now);
Result<int64_t> remove_from_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids);
Result<void> set_collection_order(Connection& conn, int64_t id, CollectionSort sort);
// Moves the given photos of the memory together to `to` and switches the
// memory to its own order; answers the memory's photo ids in the new order.
Result<std::vector<int64_t>> move_in_collection(Connection& conn, int64_t id, std::span<const int64_t> photo_ids,
                                                MovePosition to);
Result<std::optional<CollectionSort>> collection_sort(Connection& conn, int64_t id);
Result<std::vector<int64_t>> collection_order_ids(Connection& conn, int64_t id, CollectionSort sort);
// Stores positions 1..n for the photos in the given order.
Result<void> write_collection_positions(Connection& conn, int64_t id, std::span<const int64_t> photo_ids);
Result<std::optional<int64_t>> collection_id_by_name(Connection& conn, std::string_view name);
Result<std::vector<CollectionSummary>> list_collections(Connection& conn);
// (id, name) of each memory holding the photo, by name without regard to case.
Result<std::vector<std::pair<int64_t, std::string>>> collections_of_photo(Connection& conn, int64_t photo_id);

}  // namespace morvel::db
