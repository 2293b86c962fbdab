// What counts as the person's own data on a photo, as SQL conditions on a
// photo's id: what a photo that leaves the library keeps for a day
// (db/photo_hold.h), and what a photo must be free of to take data that
// another photo of its content held.
//
//   "... WHERE NOT " + carries_own_data("p.id")
#pragma once

#include <string>
#include <string_view>

namespace morvel::db {

// The condition that the photo whose id is the column `id` (as "p.id", the
// program's own text) carries what the person gave it themselves: their
// tags, places in memories, groups they refused its faces. A face that
// grouping put in a named group is none of it: a copy of a photo of a named
// person has one as soon as its faces are found, and must still take back
// what the person gave the photo it copies.
std::string carries_own_data(std::string_view id);

// The same, or a face in a group the person named: what is worth keeping
// of a photo that retires.
std::string carries_person_data(std::string_view id);

}  // namespace morvel::db
