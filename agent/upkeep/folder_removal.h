// Deleting a removed folder's photos from the index, a thousand per
// transaction, fewer when another writer waits for the lock, which is then
// let in before the next transaction; then the folder row itself,
// the tags and face groups no photo uses, and the thumbnails no photo uses;
// the pages freed go to the freeing run. The photo files are never touched. A
// folder added back meanwhile keeps what is left of its photos; a quit or an
// error leaves the rest for the next start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/upkeep/job.h"

namespace morvel::agent {

enum class RemovalEnd {
  Removed,     // the photos and the folder row are gone; the folder is no longer hidden
  AddedBack,   // the folder came back before the end; no longer hidden
  Paused,      // the stop flag cut it short; still hidden and marked removed
  Stopped,     // an error cut it short; still hidden and marked removed
};

RemovalEnd remove_folder_from_index(UpkeepJobContext& job, int64_t folder_id);

// True when any listed path and `path` contain one another, component by
// component: /a/b and /a/b/c overlap, /a/b and /a/bc do not.
bool paths_overlap_any(const std::vector<std::string>& paths, std::string_view path);

}  // namespace morvel::agent
