// The browse road of a search: the photos that pass the filter, newest
// first (or in a memory's own order), one page of them, counted exactly.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "db/photos.h"
#include "db/sqlite.h"
#include "search/lib.h"

namespace morvel::search {

// The page of `request` (its limit and offset) and the number of photos
// passing `filter`, into `out`; capped is false.
Result<SearchOutcome> browse(db::Connection& conn, const db::PhotoFilter& filter, const SearchRequest& request,
                             SearchOutcome out);

}  // namespace morvel::search
