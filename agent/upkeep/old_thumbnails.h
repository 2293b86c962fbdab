// Thumbnails written before the library was encrypted are plain JPEG files;
// the sealer seals each one in place with the thumbnail key, so that the
// cache holds nothing readable without the key. It also clears away the
// temporary files an interrupted writer left.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::agent {

// Deletes the temporary files no live writer owns, then seals every plain
// thumbnail (a file of the cache's own layout, see scan/thumbs.h, without
// the sealed file's magic); each one is replaced in one step. A thumbnail
// that cannot be read stays plain until the next run. Nothing else in the
// cache folder is touched. Gives how many were sealed, or the first failure
// to seal or write one, which ends the run (those sealed before stay so).
Result<uint64_t> seal_plain_thumbnails(const std::filesystem::path& cache, const vault::Key32& key);

// Body of the detached sealer thread: seals and logs the outcome.
void seal_old_thumbnails(std::filesystem::path cache, vault::Key32 key);

}  // namespace morvel::agent
