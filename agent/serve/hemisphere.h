// Which half of the world the library's seasons follow: season words in a
// search map to months through it. Decided once at start from the median
// latitude of the photos that have a position.
#pragma once

#include "db/sqlite.h"
#include "search/types.h"

namespace morvel::agent {

using search::Hemisphere;

// North when no photo has a position, when the median latitude is 0.0 or
// more, or when the index cannot be read (logged as a warning).
Hemisphere resolve_hemisphere(db::Connection& read_only);

}  // namespace morvel::agent
