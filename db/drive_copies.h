// A drive's photos found again, the same bytes at the same paths, on
// another file system mounted in its place: a card copied onto a larger
// one, a disk cloned onto a new one. The walk records them as new photos
// (a file system's photos are its own, whatever their names) and keeps the
// first drive's as unreachable; once read, each such pair is one photo.
//
//   // after the index pass has read the new photos:
//   MORVEL_TRY(int64_t adopted, adopt_copies_on_other_drives(conn));
#pragma once

#include <cstdint>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// For each photo carrying none of the person's own data whose path an
// earlier photo of another file system holds with the same hash: the
// earlier photo takes the new one's file (and keeps its row, analysis, tags
// and memory places), and the new one's row goes. An earlier photo recorded
// before UUIDs were kept takes a photo of a file system with one at its
// path by the same hash, or by the same picture (its file edited meanwhile:
// then it is read again), and the rows recorded beside it learn that file
// system (scan/rows_before_uuids.h). One transaction; answers how many were
// adopted. Costs a pass over the index of paths.
Result<int64_t> adopt_copies_on_other_drives(Connection& conn);

}  // namespace morvel::db
