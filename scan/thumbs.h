// The sealed thumbnail cache on disk.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace morvel::scan {

// Deletes thumbnail files of the cache, oldest modification time first, until
// their total size is at most `byte_limit`; a limit of 0 empties the cache.
// Only regular files are counted and deleted (links are left alone). A missing
// cache folder holds nothing. Returns how many files were deleted.
Result<uint64_t> trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t byte_limit);

}  // namespace morvel::scan
