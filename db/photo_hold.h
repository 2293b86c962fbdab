// What the person gave a photo (the tags they set, its places in memories,
// its faces with the groups they named and the groups they refused them)
// outlives the photo's row for a day. A file that moves in a way that makes
// a new file (to another file system, copied and deleted, linked and
// unlinked, out of the library and back) is a new photo to the walk; its
// content is the same, so the photo of that content that arrives with the
// move takes back what the retired one carried.
//
//   // the walk retires the rows it did not see:
//   MORVEL_TRY(int64_t removed, retire_photos(conn, {"folder_id = ?1 AND last_walk < ?2", params}, generation,
//                                             unix_now()));
//   // after the index pass has hashed the new photos:
//   MORVEL_TRY(int64_t given, give_back_held_person_data(conn, unix_now()));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// How long a retired photo's data waits, in seconds, and how long before
// the retirement a photo of the same content may have appeared (a copy made
// first and the original deleted after) to take it.
inline constexpr int64_t kHoldSeconds = 86400;

// The rows about to be retired: those of table photo that the condition
// `where` picks, with `params` bound to it (the retiring statement's own).
struct Retiring {
  std::string_view where;
  std::span<const SqlValue> params;
};

// Deletes the rows that `retiring` picks for the walk of `generation`,
// keeping first what the person gave them. A row set aside for a file moved
// onto its path (db/walk_rows.h) that carries the person's data, while the
// photo now at that path was stamped by this walk and carries none, takes
// the path back with that file's facts and is read again (an editor that
// saved to a new photo file and renamed it over the old one; a face that
// grouping put in a named group is no data the person gave); the other row
// goes instead. Every other deleted row that carries the person's data has
// it held: by its hash, or, while its changed content waits to be read
// again, by its file's name, size and time. All in one transaction, so a
// failure holds nothing. Answers how many rows were deleted, those that
// gave way included. `now` is the time the holds are made, in seconds since
// 1970 (unix_now()), from which their day is counted.
Result<int64_t> retire_photos(Connection& conn, const Retiring& retiring, int64_t generation, int64_t now);

// Drops what was held longer than kHoldSeconds, then gives each held photo's
// data to a photo of the same content (the same hash; the same picture
// under the same name, as after an edit of the file's metadata; for a
// photo whose changed file was not read again, one of its name, size and
// time, read since) that carries none of the person's own data (faces
// grouped with a named person count for none), whose tags and memory
// places the person has not changed since they last changed the held
// photo's, appeared no more than kHoldSeconds before the retirement and
// lies in a library folder in use. Holds are served oldest first; of
// several such photos the newest arrival takes it (of those that arrived
// together, the one whose path sorts first), the rest stay as they are. A
// hold waits while a photo of its size or name, outside the `folders_away`,
// is still to be read and still in its place: it may be the one that
// arrived with the move. Its faces, when the retired photo's were found,
// are put back as they were, with their groups and refusals, and it is not
// searched for faces again. One transaction; answers how many photos took
// data back. Costs one query while nothing is held.
Result<int64_t> give_back_held_person_data(Connection& conn, int64_t now,
                                           std::span<const int64_t> folders_away = {});

}  // namespace morvel::db
