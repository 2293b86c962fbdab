// The folder walk: brings the index's photo rows into line with the photo
// files under one library folder. A new file gets a row; an unchanged one is
// stamped with the walk's generation; one changed in place keeps its row but
// loses everything learnt from its old content; one moved to another path
// (told by its device and inode) keeps its row and its analysis under the
// new path. The walk deletes nothing: the cycle retires the rows the
// generation did not stamp once every folder was walked.
//
//   Report report;
//   MORVEL_TRY_VOID(walk_folder(conn, folder_id, generation, "/photos", report));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::scan {

// What one lstat tells of a photo file.
struct FileFacts {
  std::filesystem::path path;
  std::string name;  // the final component, non-UTF-8 bytes as U+FFFD
  std::string ext;   // after the last dot (not a leading one), ASCII lower case; empty when not UTF-8
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;  // 0 before 1970
  int64_t dev = 0;       // the 64-bit device number's bit pattern
  int64_t ino = 0;
  // When the file was made, in nanoseconds since 1970, where the file system
  // keeps it: with device and inode it names the file, since a new file may
  // get a deleted one's inode but never its birth time.
  std::optional<int64_t> born_ns;
};

// The walk's counts. The caller owns it, starts it at zero and may pass it to
// several calls; each adds to it.
struct Report {
  uint64_t added = 0;
  uint64_t unchanged = 0;
  uint64_t modified = 0;      // content changed: the row was reset
  uint64_t moved = 0;         // found under another path, same content
  uint64_t removed = 0;       // filled by the cycle when it retires rows
  uint64_t placeholders = 0;  // cloud placeholders skipped; none on this system
  uint64_t unreadable = 0;
  bool operator==(const Report&) const = default;
};
// The seven counters as a compact JSON object, as the logs carry it.
std::string report_text(const Report& report);

// Rows are written in transactions of at most this many files.
inline constexpr size_t kWalkBatch = 500;

// Whether the final component's extension, lower-cased, is jpg, jpeg, png,
// gif, webp, heic or heif. ".jpg" and ".." have no extension.
bool is_photo_file(const std::filesystem::path& path);

// statx of the path (a final link is not followed), asking for the birth
// time too. The error is "stat {path}" caused by the system's. Nothing is a
// cloud placeholder on this system, so there is always facts or an error;
// the optional keeps the shape callers handle ("skipped" counts as a
// placeholder).
Result<std::optional<FileFacts>> stat_photo_file(const std::filesystem::path& path);

// The same facts of a file already open at `path`: of that file, wherever
// its name went since. The error is "stat {path}" caused by the system's.
Result<FileFacts> stat_opened_photo_file(int fd, const std::filesystem::path& path);

// Writes the batch in one "BEGIN IMMEDIATE" transaction and empties it on
// success. A file's data follows its identity when it moved, also onto a
// path another photo had, whose row is then set aside (db/walk_rows.h): on a
// file system with a UUID, that UUID, its inode and, where the file system
// keeps it, birth time, whatever the device number (a card back in another
// reader); elsewhere its device, inode and birth time. Of the rows of that
// identity, the one at the file's own path comes first, then the one whose
// path lies nearest it: one file system mounted twice, or beside a block
// copy of itself, keeps each place's photos, also through a rename. A row
// recorded on a file system with a UUID is never another file system's file,
// whatever its path, device and inode: a card put in another's place holds
// new photos, and the first card's rows wait for it
// (scan/unmounted_drives.h); a row recorded before UUIDs were kept takes a
// file of one only when it is its own (scan/rows_before_uuids.h). A moved
// file with another size or time is read again; without a birth time to tell
// it from a new file on a deleted one's inode, it is a new photo. A file at
// a known path that is not the file recorded there is read again, whatever
// its size and time. A moved photo's recorded failures are cleared. Any
// database error rolls the whole batch back and is returned; an insert's
// carries "inserting {path}".
Result<void> upsert_photo(db::Connection& conn, int64_t folder_id, int64_t walk_gen, std::vector<FileFacts>& batch,
                          Report& report);

// Walks the folder (followed when it is a link itself; links inside are
// never followed, hidden entries below it are skipped, directories already
// on the current path are skipped as a loop) and upserts every photo file in
// batches of 500. Unreadable entries are logged, counted and passed over,
// and the folder's rows at or below them are stamped as seen, so a folder
// that cannot be read for a moment keeps its photos; so does the folder
// itself when it cannot be opened, even gone. A file or directory
// whose name is not valid UTF-8 is logged, counted as unreadable and passed
// over: the index keeps paths as text, from which it could not be opened.
// The directories listed in `inner_folders` (other library folders inside
// this one, as stored) are not entered: their own walks hold what is there.
// A database error stops the walk and is returned. The tree is read on a
// helper thread while the calling thread, which alone uses the connection,
// writes the batch before.
Result<void> walk_folder(db::Connection& conn, int64_t folder_id, int64_t walk_gen, const std::filesystem::path& folder,
                         Report& report, const std::vector<std::string>& inner_folders = {});

}  // namespace morvel::scan
