// The rows a walk left unstamped, by the device and file system their files
// lay on and the folder that held them: what a walk needs to tell the
// photos of a drive that is not mounted now (kept) from photos deleted
// (retired).
//
//   MORVEL_TRY(auto groups, unseen_by_folder(conn, {folder_id, generation, std::nullopt}));
//   for (const auto& g : groups)
//     if (away(g)) MORVEL_TRY_VOID(keep_unseen_in_folder(conn, {folder_id, generation, std::nullopt}, g));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// A folder's rows that the walk of `generation` did not stamp: all of
// them, or those at `scope` and below it. Rows set aside for a moved file
// are never among them.
struct UnseenRows {
  int64_t folder_id = 0;
  int64_t generation = 0;
  std::optional<std::string> scope;
};

// The unseen rows of one device and file system that lie directly in one
// folder (its path without a final "/", so "" for the root). Each folder is
// judged on its own: two drives taking turns under one device number, each
// at a folder of its own, are told apart by what each folder shows now; at
// one folder, by their file systems' UUIDs where they have them.
struct UnseenInFolder {
  int64_t dev = 0;
  std::optional<std::string> fs_uuid;
  std::string folder;
};
Result<std::vector<UnseenInFolder>> unseen_by_folder(Connection& conn, const UnseenRows& rows);

// Stamps the unseen rows of that group as seen; answers how many.
Result<int64_t> keep_unseen_in_folder(Connection& conn, const UnseenRows& rows, const UnseenInFolder& group);

// Where a photo lies, as unseen_by_folder groups rows: its device, file
// system and folder, with the path of the library folder that holds it.
struct PhotoPlace {
  std::string library_folder;
  UnseenInFolder group;
};
// Nothing when the photo has no row, the walk recorded no device for it, or
// it is set aside (db/walk_rows.h).
Result<std::optional<PhotoPlace>> place_of_photo(Connection& conn, int64_t photo_id);

// Every photo of that group, whatever its walk stamp.
Result<std::vector<int64_t>> photos_in_group(Connection& conn, const UnseenInFolder& group);

// Whether any photo at or below the folder `dir` lies on device `dev`.
Result<bool> photos_on_device_below(Connection& conn, const std::string& dir, int64_t dev);

}  // namespace morvel::db
