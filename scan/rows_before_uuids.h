// Photos recorded before the index kept file systems' UUIDs (by an earlier
// release) name no file system: only the device number their drive showed
// then, which another card put in the same reader shows too, with files of
// the same names and, freshly formatted, the same inode numbers. Such a row
// takes a file of a file system that has a UUID only when the file is its
// own; then it, and every row recorded beside it (in its folder, on its
// device: one drive's), learn that file system. Any other file is a new
// photo, and the row waits with the person's data until its own file is
// back (scan/unmounted_drives.h).
//
//   RowsBeforeUuids earlier(conn, file_systems);
//   if (is_own_file(row, file)) MORVEL_TRY_VOID(earlier.place(row_dev, row_path, *uuid));
//   else MORVEL_TRY(auto uuid, earlier.settle(row_dev, row_path));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/file_identity.h"
#include "scan/walk.h"

namespace morvel::scan {

// What a row recorded of its file.
struct RecordedFacts {
  std::optional<int64_t> ino;
  std::optional<int64_t> born_ns;
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;
};

// Whether the file is the one the row recorded: of its inode, born when it
// was (a card in another's place may reuse inode numbers, never birth
// times), or, as on a card that numbers its files afresh at each mount, of
// its size and time and not born apart from it.
bool is_own_file(const RecordedFacts& row, const FileFacts& file);

// The rows of a walk that name no file system, and the drives they were
// found on. Not safe on several threads at once.
class RowsBeforeUuids {
 public:
  RowsBeforeUuids(db::Connection& conn, FileSystemIds& file_systems) : conn_(conn), file_systems_(file_systems) {}

  // The rows recorded on device `dev` in the folder of `path` (one of
  // them) lie on the file system of UUID `uuid`.
  Result<void> place(int64_t dev, const std::string& path, const std::string& uuid);

  // Looks at the files at the paths of the rows recorded on device `dev`
  // in the folder of `path`: when one is its row's own and its file system
  // has a UUID, they all lie there, and that UUID is the answer; nothing
  // while none is (their drive away, another in its place). Looked at once
  // a walk.
  Result<std::optional<std::string>> settle(int64_t dev, const std::string& path);

 private:
  db::Connection& conn_;
  FileSystemIds& file_systems_;
  // What settle() found, by device and folder.
  std::map<std::pair<int64_t, std::string>, std::optional<std::string>> settled_;
};

}  // namespace morvel::scan
