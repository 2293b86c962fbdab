// Photo-like JPEGs for the benchmarks of the index pass, and the fresh
// encrypted index that holds them once walked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/lib.h"

namespace morvel::bench {

// `photos` JPEGs of `size` ("4000x3000") in `folder`/photos, each with an
// EXIF block of its own (so every file's content and hash differ), made
// from a few ImageMagick fractal-noise bases, busy like real photos.
Result<std::vector<std::filesystem::path>> make_photos(const std::filesystem::path& folder, int photos,
                                                       const std::string& size = "4000x3000");

// A fresh encrypted index at `index` with the keys set, its pages kept
// cached, and `photos` added as folder 1 and walked.
Result<db::Connection> index_of_photos(const std::filesystem::path& index, const std::filesystem::path& photos);

}  // namespace morvel::bench
