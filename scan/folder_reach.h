// Whether a library folder can be walked now. A folder that cannot be
// reached keeps its photos: its drive may be unplugged, or the folder moved
// away for a while. Two things make a folder unreachable: its path is not a
// directory (links followed), or it is the mount point of a drive that is
// not mounted: it lists nothing while the index holds photos of it, none of
// them on the device the folder now lies on. A folder whose photos were all
// deleted lists nothing too, but its photos lay on its own device.
//
//   MORVEL_TRY(bool reachable, library_folder_reachable(conn, folder));
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/folders.h"
#include "db/sqlite.h"

namespace morvel::scan {

// What a library folder's path shows without the index: whether it is a
// directory, the device it lies on and whether it lists an entry a walk
// would look at (true when it cannot be listed). Whether a folder can be
// reached depends on nothing else but its photos' rows, which do not change
// while it is away: a folder whose look is unchanged is still away.
struct FolderLook {
  bool directory = false;
  uint64_t device = 0;
  bool lists_something = false;
  bool operator==(const FolderLook&) const = default;
};
FolderLook look_at_folder(const std::string& path);

// A directory that cannot be listed counts as reachable: the walk keeps what
// it cannot read. The error is the index's, when asked whether the folder's
// photos lie elsewhere.
Result<bool> library_folder_reachable(db::Connection& conn, const db::FolderRow& folder);

}  // namespace morvel::scan
