// Photos of a drive that was mounted inside a library folder and is not
// mounted now: the walk does not see them, yet they are not deleted. Like a
// library folder that cannot be reached, they keep their rows, and with
// them the person's tags and memories, until the drive is back.
//
// The rows a walk left unseen are taken device by device. The folder that
// holds all of one device's rows was reached through the deepest directory
// still there on the way down to it; the drive is taken for away when that
// directory lies on another device and either lists nothing (the empty
// mount point showing through) or is no mount point itself and holds no
// photo of its own device (the directory the drive covered). A directory on
// the rows' own device, or a mount point listing something (the drive back
// under another device number, or another drive), means the photos went.
//
//   MORVEL_TRY(int64_t kept, keep_photos_of_unmounted_drives(conn, folder, {folder.id, generation, std::nullopt}));
//   ... then retire what is still unseen ...
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/drive_rows.h"
#include "db/sqlite.h"

namespace morvel::scan {

// Stamps as seen the unseen rows (of the library folder at `folder_path`)
// whose drive is away; answers how many.
Result<int64_t> keep_photos_of_unmounted_drives(db::Connection& conn, const std::string& folder_path,
                                                const db::UnseenRows& rows);

}  // namespace morvel::scan
