// Photos of a drive that was mounted inside a library folder and is not
// mounted now: the walk does not see them, yet they are not deleted. Like a
// library folder that cannot be reached, they keep their rows, and with
// them the person's tags and memories, until the drive is back.
//
// The rows a walk left unseen are taken by device, file system and the
// folder that held them, and the way from the library folder down to that
// folder is followed as far as it goes now. A file system known by its UUID
// is away unless the deepest directory there lies on it: a card in the
// place of another, a card formatted anew, or the disk beneath shown again
// leave its photos waiting for it however long that takes. While that file
// system is mounted at another place the library holds (the card in
// another slot, a second mount of it taken away, a copy of it unmounted),
// its photos whose path is gone went, as deleted photos do; those whose
// path holds another drive's file wait. Photos recorded before UUIDs were
// kept, in a folder that lies on a file system with a UUID now, wait too:
// that may be another card in their drive's place (scan/rows_before_uuids.h).
// For a file system without one (tmpfs), the drive is taken for away when
// the deepest directory there lies on another device, no other file system
// is mounted above it on the way, and it either lists nothing (the empty
// mount point showing through, or an empty drive put in) or is no mount
// point and holds no photo of its own device (the directory the drive
// covered). A directory on the rows' own device, or a drive mounted on the
// way (the same drive back under another device number, or another drive),
// means the photos went.
//
//   MORVEL_TRY(int64_t kept, keep_photos_of_unmounted_drives(conn, folder, {folder.id, generation, std::nullopt}));
//   ... then retire what is still unseen ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/drive_rows.h"
#include "db/sqlite.h"

namespace morvel::scan {

// Stamps as seen the unseen rows (of the library folder at `folder_path`)
// whose drive is away; answers how many.
Result<int64_t> keep_photos_of_unmounted_drives(db::Connection& conn, const std::string& folder_path,
                                                const db::UnseenRows& rows);

// The photos that lie with the photo, on its device and file system in its
// folder, when their drive is away now, as the walk judges it: their files
// went with the drive, and the walk keeps them until it is back (with the
// drive mounted elsewhere, those whose path holds another drive's file).
// None when the drive is there (the file went for another reason), or the
// walk recorded no device for the photo.
Result<std::vector<int64_t>> photos_away_with(db::Connection& conn, int64_t photo_id);

}  // namespace morvel::scan
