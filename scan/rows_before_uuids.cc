/*
 * Ties rows recorded without a file system UUID to one, a folder on a device at a time. place()
 * writes a given UUID, and settle() finds one through the first row whose file is_own_file
 * accepts. Both cache the outcome by device and folder in settled_.
 */
#include "scan/rows_before_uuids.h"

#include "db/drive_rows.h"

namespace morvel::scan {
namespace {

// The folder a stored path lies in, without its final "/", as
// db/drive_rows.h groups rows.
std::string folder_of(const std::string& path) {
  // "/a/b.jpg" gives "/a", while "/x" and a path without any slash both give the empty folder.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool is_own_file(const RecordedFacts& row, const FileFacts& file) {
  const bool born_known = row.born_ns && file.born_ns;
  if (born_known && *row.born_ns != *file.born_ns) return false;
  // A shared birth time and inode are enough even when the size or mtime has changed.
  if (born_known && row.ino == file.ino) return true;
  return row.size_bytes == file.size_bytes && row.mtime_ns == file.mtime_ns;
}

Result<void> RowsBeforeUuids::place(int64_t dev, const std::string& path, const std::string& uuid) {
  const std::string folder = folder_of(path);
  MORVEL_TRY_VOID(db::place_rows_on_file_system(conn_, dev, folder, uuid));
  settled_[{dev, folder}] = uuid;
  return {};
}

Result<std::optional<std::string>> RowsBeforeUuids::settle(int64_t dev, const std::string& path) {
  const std::string folder = folder_of(path);
  // A cached empty answer also returns at once, without statting the files again.
  if (auto known = settled_.find({dev, folder}); known != settled_.end()) return known->second;
  MORVEL_TRY(auto rows, db::rows_without_file_system(conn_, dev, folder));
  std::optional<std::string> found;
  for (const db::RecordedBeforeUuids& row : rows) {
    auto there = stat_photo_file(row.path);
    if (!there || !*there) continue;
    const FileFacts& file = **there;
    if (!is_own_file({row.ino, row.born_ns, row.size_bytes, row.mtime_ns}, file)) continue;
    found = file_systems_.uuid(file.dev, row.path);
    if (found) break;
  }
  if (found) MORVEL_TRY_VOID(db::place_rows_on_file_system(conn_, dev, folder, *found));
  settled_[{dev, folder}] = found;
  return found;
}

}  // namespace morvel::scan
