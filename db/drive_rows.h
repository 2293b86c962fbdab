// The rows a walk left unstamped, by the device and file system their files
// lay on and the folder that held them: what a walk needs to tell the
// photos of a drive that is not mounted now (kept) from photos deleted
// (retired). Also the rows recorded before file systems' UUIDs were kept,
// by the same grouping, until their drive is found.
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

// A photo and its path.
struct PhotoAt {
  int64_t id = 0;
  std::string path;
};
// The unseen rows of that group.
Result<std::vector<PhotoAt>> unseen_in_folder(Connection& conn, const UnseenRows& rows, const UnseenInFolder& group);

// Stamps these photos with `generation`, as seen; answers how many.
Result<int64_t> keep_photos(Connection& conn, const std::vector<int64_t>& ids, int64_t generation);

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
Result<std::vector<PhotoAt>> photos_in_group(Connection& conn, const UnseenInFolder& group);

// The rows recorded before file systems' UUIDs were kept (by an earlier
// release) that lie directly in one folder (as UnseenInFolder names it) on
// one device: the rows of one drive, whichever it was.
struct RecordedBeforeUuids {
  int64_t id = 0;
  std::string path;
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;
  std::optional<int64_t> ino;
  std::optional<int64_t> born_ns;
};
Result<std::vector<RecordedBeforeUuids>> rows_without_file_system(Connection& conn, int64_t dev,
                                                                  const std::string& folder);

// Those rows learn that their drive is the file system of UUID `fs_uuid`:
// one of them was found to be its file. A row whose path that file system
// already holds another photo at keeps none. Answers how many learnt it.
Result<int64_t> place_rows_on_file_system(Connection& conn, int64_t dev, const std::string& folder,
                                          const std::string& fs_uuid);

// Whether any photo at or below the folder `dir` lies on device `dev`.
Result<bool> photos_on_device_below(Connection& conn, const std::string& dir, int64_t dev);

}  // namespace morvel::db
