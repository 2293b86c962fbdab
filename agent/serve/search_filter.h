// The client's photo filter as the index store's filter, and the names that
// filters and replies give colour buckets and file formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "db/photos.h"
#include "proto/params.h"

namespace morvel::agent {

// Months outside 1 to 12 dropped; the colour as a bucket (a bucket's own name,
// else a known colour word's bucket, else no colour); format names lower-cased
// and kept only when known. No excluded folders and no face count: the caller
// adds what it knows of them. Cannot fail.
db::PhotoFilter photo_filter_from_params(const proto::FilterParams& params);

// "black", "grey", "white", "red", "orange", "brown", "yellow", "green",
// "teal", "blue", "purple", "pink" for buckets 0 to 11; empty for any other.
std::string_view colour_bucket_name(int64_t bucket);

// The format names clients may filter by, in the order offered to them.
std::span<const std::string_view> format_names();

}  // namespace morvel::agent
