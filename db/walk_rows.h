// What a folder walk keeps in line besides stamping the rows it saw: rows
// set aside when another photo's file took their path, rows below a folder
// the walk could not read, and whether a folder that lists nothing still
// holds photos, none of them on the device the folder is on now (a drive
// not mounted, its mount point showing through).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// A row whose path another photo's file took over (a file renamed onto its
// name) is set aside under this prefix followed by its id and the path it
// had, until its own file is found elsewhere by its identity, which gives it
// its new path, or its folder's walk retires it (db/photo_hold.h). Stored
// paths are absolute, so no real path begins so.
inline constexpr std::string_view kSetAsidePrefix = "set-aside:";

// The path a set-aside row had; nothing for any other path.
std::optional<std::string_view> set_aside_from(std::string_view path);

// Everything learnt from a file's content, emptied when the content changed,
// which queues the photo again for every pass.
inline constexpr std::string_view kContentReset =
    "hash = NULL, hashed_at = NULL, captured_at = NULL, captured_offset_min = NULL, captured_source = NULL, "
    "width = NULL, height = NULL, orientation = NULL, camera_make = NULL, camera_model = NULL, gps_lat = NULL, "
    "gps_lon = NULL, metadata_at = NULL, thumbed_at = NULL, coloured_at = NULL, indexed_at = NULL, "
    "texted_at = NULL, faced_at = NULL, embedded_at = NULL";

// The text range that holds exactly the paths below `folder`: everything
// below it sorts between "folder/" and "folder0", the character after "/";
// a sibling such as "folder-2" or "folderx" sorts outside.
struct PathsBelow {
  std::string from;  // inclusive
  std::string to;    // exclusive
};
PathsBelow paths_below(std::string_view folder);

// The condition on a folder's rows (?1) that the walk of a generation (?2)
// did not stamp, at a path (?3) or below it (?4 and ?5, paths_below), and
// the values it takes. They are looked up by their path alone: "+" keeps the
// folder and walk stamp from steering SQLite to the index on them, which
// holds every unstamped row of the folder (during a walk, nearly all).
inline constexpr std::string_view kUnstampedAtOrBelow =
    "+folder_id = ?1 AND +last_walk < ?2 AND (path = ?3 OR (path >= ?4 AND path < ?5))";
std::array<SqlValue, 5> unstamped_at_or_below(int64_t folder_id, int64_t generation, std::string path);

// The row `keeper` takes the file of the row `giver`, which goes: its path,
// folder, and every fact of the file (size, time, device, inode, birth,
// file system, walk stamp). With `read_again`, everything learnt from the
// keeper's content goes too, with its recorded failures, so every pass
// reads the file anew. The giver goes first: a path is one row's on each
// file system.
Result<void> take_file_of(Connection& conn, int64_t keeper, int64_t giver, bool read_again);

// Deletes the folder's set-aside rows that the walk of `generation` did not
// find again, holding what the person gave them from `now`; answers how many.
Result<int64_t> retire_set_aside_photos(Connection& conn, int64_t folder_id, int64_t generation, int64_t now);

// Stamps with `generation` the folder's rows at `path` or below it: a walk
// could not read there, so they count as seen. Answers how many.
Result<int64_t> keep_unread_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                   int64_t generation);

// Whether the folder holds photos and none of them lies on device `dev`.
Result<bool> photos_all_on_other_devices(Connection& conn, int64_t folder_id, int64_t dev);

}  // namespace morvel::db
