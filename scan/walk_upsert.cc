// Writing one batch of the walk. Each file is first tried as unchanged: one
// prepared update stamps its row when path, identity, size and time all
// match, which is nearly every file of a re-walk. The rest are written in
// two rounds. First the file's identity is followed: to its own row when the
// file changed in place, or to the row of a file that moved here, so a
// photo's data follows its file even when it was renamed onto a name another
// photo had. Then what no identity explained is written by its path: a file
// that replaced the one at its path (an editor's save) keeps that row and is
// read again, anything else is a new photo. A file on a file system with a
// UUID is known by that UUID, its inode and birth time, whatever device
// number the file system shows this time (another reader, another boot), and
// a row of that UUID is never another file system's file: a card in the
// place of another holds new photos. Two file systems mounted with one UUID
// (a copy made block by block, a snapshot beside its subvolume) hold their
// own photos by path. Device numbers tell file systems apart only where no
// UUID can be read. The statements are prepared once per folder's walk.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/walk_rows.h"
#include "scan/walk_writer.h"
#include "scan/write_step.h"

namespace morvel::scan {
namespace {

// Both birth times known and apart: two files, the later made on the inode
// the earlier left. Where either is unknown only the inode speaks.
bool born_apart(const std::optional<int64_t>& row, const std::optional<int64_t>& file) {
  return row && file && *row != *file;
}

// The condition that a row may be the file of the file system bound at
// ?N: it lies on that one, or either is not known (a file system that keeps
// no UUID, a row recorded before they were), where the other facts alone
// speak as they always did.
std::string on_file_system(int n) {
  const std::string p = "?" + std::to_string(n);
  return "(fs_uuid IS NULL OR " + p + " IS NULL OR fs_uuid = " + p + ")";
}

// What the lookups read of a row, in known_row's order.
constexpr std::string_view kRowColumns = "id, path, size_bytes, mtime_ns, ino, born_ns, dev, fs_uuid";

// How many folders, from the root down, two paths share.
size_t shared_folders(std::string_view a, std::string_view b) {
  size_t shared = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
    if (a[i] == '/') ++shared;
  return shared;
}

Result<WalkWriter::KnownRow> known_row(const db::Row& r) {
  WalkWriter::KnownRow row;
  MORVEL_TRY(row.id, r.int64(0));
  MORVEL_TRY(row.path, r.text(1));
  MORVEL_TRY(row.size_bytes, r.int64(2));
  MORVEL_TRY(row.mtime_ns, r.int64(3));
  MORVEL_TRY(std::optional<int64_t> ino, r.opt_int64(4));
  row.ino = ino.value_or(0);
  MORVEL_TRY(row.born_ns, r.opt_int64(5));
  MORVEL_TRY(std::optional<int64_t> dev, r.opt_int64(6));
  row.dev = dev.value_or(0);
  MORVEL_TRY(row.fs_uuid, r.opt_text(7));
  return row;
}

}  // namespace

const std::optional<std::string>& WalkWriter::file_system(const FileFacts& f) {
  return file_systems_.uuid(f.dev, f.path);
}

Result<void> WalkWriter::upsert(std::vector<FileFacts>& batch, Report& report) {
  if (batch.empty()) return {};
  report_ = &report;
  MORVEL_TRY(auto tx, db::Transaction::begin(conn_, true));
  // One time for the photos a batch adds, as they arrive in one transaction:
  // a second that ticked between two inserts would make one of them the
  // newer arrival, which takes what a photo that left held (db/photo_hold.h).
  seen_at_ = db::unix_now();
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  for (const FileFacts& f : batch) paths.push_back(utf8_lossy(f.path.native()));
  MORVEL_TRY(auto settled, stamp_unchanged(batch, paths));
  // Moves first: a row that a moved file's row must take the path of is
  // set aside before anything is written by path.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (settled[i]) continue;
    MORVEL_TRY_VOID(prepare());
    MORVEL_TRY(bool followed, follow_identity(batch[i], paths[i]));
    settled[i] = followed;
  }
  for (size_t i = 0; i < batch.size(); ++i)
    if (!settled[i]) MORVEL_TRY_VOID(write_by_path(batch[i], paths[i]));
  MORVEL_TRY_VOID(tx.commit());
  batch.clear();
  return {};
}

// Stamps every row whose path, identity, size and time match a file of the
// batch: the unchanged files. Tells which they were.
Result<std::vector<bool>> WalkWriter::stamp_unchanged(const std::vector<FileFacts>& batch,
                                                      const std::vector<std::string>& paths) {
  if (!stamp_prepared_) {
    // Looked up by its path on its file system, the key of one row: "+"
    // keeps SQLite from the index on size and time, which many files of a
    // camera's card or an archive may share. Only the walk stamp is
    // written: a row that has yet to learn its file system (recorded before
    // they were kept) takes it on the slower way, once.
    MORVEL_TRY(stamp_same_, conn_.prepare("UPDATE photo SET last_walk = ?1 WHERE path = ?2 "
                                          "AND coalesce(fs_uuid, '') = coalesce(?8, '') AND +size_bytes = ?3 "
                                          "AND +mtime_ns = ?4 AND +dev = ?5 AND +ino = ?6 AND born_ns IS ?7"));
    stamp_prepared_ = true;
  }
  std::vector<bool> unchanged(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const FileFacts& f = batch[i];
    stamp_same_.bind(1, walk_gen_).bind(2, paths[i]).bind(3, f.size_bytes).bind(4, f.mtime_ns);
    stamp_same_.bind(5, f.dev).bind(6, f.ino).bind(7, f.born_ns).bind(8, file_system(f));
    MORVEL_TRY_VOID(run_and_reset(stamp_same_));
    if (conn_.changes() > 0) {
      unchanged[i] = true;
      ++report_->unchanged;
    }
  }
  return unchanged;
}

Result<void> WalkWriter::prepare() {
  if (prepared_) return {};
  // Of the rows at the path, the one of the file's file system first, then
  // one that names none.
  MORVEL_TRY(by_path_, conn_.prepare("SELECT " + std::string(kRowColumns) + " FROM photo WHERE path = ?1 AND " +
                                     on_file_system(2) + " ORDER BY fs_uuid IS ?2 DESC LIMIT 1"));
  // A file of a known file system: the rows of its UUID and inode, whatever
  // their device, and those of its device and inode that name no file
  // system. Any other: the rows of its device and inode.
  MORVEL_TRY(by_identity_, conn_.prepare("SELECT " + std::string(kRowColumns) + " FROM photo WHERE fs_uuid = ?3 "
                                         "AND ino = ?2 UNION ALL SELECT " + std::string(kRowColumns) +
                                         " FROM photo WHERE dev = ?1 AND ino = ?2 AND "
                                         "(fs_uuid IS NULL OR ?3 IS NULL)"));
  MORVEL_TRY(stamp_, conn_.prepare("UPDATE photo SET last_walk = ?2, dev = ?3, ino = ?4, born_ns = ?5, "
                                   "fs_uuid = coalesce(?6, fs_uuid) WHERE id = ?1"));
  MORVEL_TRY(changed_in_place_, conn_.prepare("UPDATE photo SET size_bytes = ?2, mtime_ns = ?3, dev = ?4, ino = ?5, "
                                              "last_walk = ?6, born_ns = ?7, fs_uuid = coalesce(?8, fs_uuid), " +
                                              std::string(db::kContentReset) + " WHERE id = ?1"));
  // The row at a path another photo's file moved onto: its own file went
  // (or moved on, and is found by its identity later). It belongs to this
  // walk's folder from now, whose walk retires it unless found again, and
  // keeps the path it had after its id (db/walk_rows.h).
  // Of a file system with a UUID only its own row is: one that names none
  // may be another drive's, waiting for it.
  MORVEL_TRY(displace_, conn_.prepare("UPDATE photo SET path = ?2 || id || ?1, folder_id = ?3 WHERE path = ?1 AND "
                                      "(fs_uuid IS ?4 OR ?4 IS NULL)"));
  // A move also takes the row to the folder being walked: a file moved
  // between library folders keeps its row, tags and memories, and the
  // folder it left does not retire it.
  MORVEL_TRY(moved_, conn_.prepare("UPDATE photo SET path = ?2, name = ?3, ext = ?4, last_walk = ?5, folder_id = ?6, "
                                   "born_ns = ?7, fs_uuid = coalesce(?8, fs_uuid), dev = ?9 WHERE id = ?1"));
  MORVEL_TRY(moved_and_changed_, conn_.prepare("UPDATE photo SET path = ?2, name = ?3, ext = ?4, last_walk = ?5, "
                                               "folder_id = ?6, born_ns = ?7, size_bytes = ?8, mtime_ns = ?9, "
                                               "fs_uuid = coalesce(?10, fs_uuid), dev = ?11, " +
                                               std::string(db::kContentReset) + " WHERE id = ?1"));
  MORVEL_TRY(clear_failures_, conn_.prepare("DELETE FROM scan_error WHERE photo_id = ?1"));
  MORVEL_TRY(insert_, conn_.prepare("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, dev, ino, "
                                    "first_seen_at, last_walk, born_ns, fs_uuid) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  prepared_ = true;
  return {};
}

Result<void> WalkWriter::clear_failures(int64_t id) {
  clear_failures_.bind(1, id);
  return run_and_reset(clear_failures_);
}

Result<std::vector<WalkWriter::KnownRow>> WalkWriter::rows_of_identity(const FileFacts& f) {
  by_identity_.bind(1, f.dev).bind(2, f.ino).bind(3, file_system(f));
  MORVEL_TRY(auto rows, db::collect_rows(by_identity_, known_row));
  MORVEL_TRY_VOID(by_identity_.reset());
  return rows;
}

// A row of the file's UUID is of its file system: the file's where it was
// born with it (a subvolume of that file system numbers its files as
// another does). A row that names none was recorded before UUIDs were kept:
// the file's only where the file is its own, as another drive in its place
// shows the same device number. Without a UUID the device and inode speak.
bool WalkWriter::may_be_file_of(const KnownRow& row, const FileFacts& f) {
  if (!file_system(f)) return true;
  if (row.fs_uuid) return !born_apart(row.born_ns, f.born_ns);
  return is_own_file(row.recorded(), f);
}

// Whether the file at `path` is still the one of that identity: its inode,
// not born apart from it, on its file system, told by UUID where it has one
// (one file system mounted twice, or beside a copy of itself, shows under
// two device numbers).
bool WalkWriter::still_there(const std::string& path, const FileFacts& f) {
  auto there = stat_photo_file(path);
  if (!there || !*there) return false;
  const FileFacts& t = **there;
  if (t.ino != f.ino || born_apart(t.born_ns, f.born_ns)) return false;
  if (t.dev == f.dev) return true;
  const std::optional<std::string>& uuid = file_system(f);
  return uuid && file_systems_.uuid(t.dev, path) == uuid;
}

Result<void> WalkWriter::place(const KnownRow& row, const FileFacts& f) {
  const std::optional<std::string>& uuid = file_system(f);
  if (row.fs_uuid || !uuid) return {};
  return before_uuids_.place(row.dev, row.path, *uuid);
}

// The rows of the file's identity: its own row, changed in place, or the
// row of a file that moved here, the row at its own path first. False when
// none of them is the file's.
Result<bool> WalkWriter::follow_identity(const FileFacts& f, const std::string& path) {
  MORVEL_TRY(auto rows, rows_of_identity(f));
  std::erase_if(rows, [&](const KnownRow& row) { return !may_be_file_of(row, f); });

  for (const KnownRow& row : rows) {
    if (row.path != path) continue;
    MORVEL_TRY_VOID(place(row, f));
    // Born apart: deleted and made again under its name on the same inode.
    MORVEL_TRY_VOID(write_in_place(row, f, born_apart(row.born_ns, f.born_ns)));
    return true;
  }

  // A move shows as the same identity under another path that no longer
  // holds the file (a path that still does is a hard link, or the same
  // folder reached twice: the new path gets a row of its own). A file
  // system gives a deleted file's inode to the next file made, never its
  // birth time: a file born apart from the row is a new photo, and the
  // deleted one's row retires. Where a birth time is missing, only the same
  // size and time tell a move from a new photo on a reused inode. Of the
  // rows of one identity, the one whose path lies nearest the file's is
  // tried first: a file renamed on a card while its block copy, snapshot or
  // second mount went away is the card's photo, not the other mount's.
  std::ranges::stable_sort(rows, std::ranges::greater(),
                           [&](const KnownRow& row) { return shared_folders(row.path, path); });
  for (const KnownRow& row : rows) {
    if (born_apart(row.born_ns, f.born_ns)) continue;
    const bool same_birth = row.born_ns && f.born_ns;
    const bool same_content = row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns;
    if ((!same_content && !same_birth) || still_there(row.path, f)) continue;
    MORVEL_TRY_VOID(place(row, f));
    displace_.bind(1, path).bind(2, db::kSetAsidePrefix).bind(3, folder_id_).bind(4, file_system(f));
    MORVEL_TRY_VOID(run_and_reset(displace_));
    if (same_content) {
      moved_.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, walk_gen_).bind(6, folder_id_);
      moved_.bind(7, f.born_ns).bind(8, file_system(f)).bind(9, f.dev);
      MORVEL_TRY_VOID(run_and_reset(moved_));
      ++report_->moved;
    } else {
      // Moved and changed: the photo keeps its row and is read again.
      db::Statement& s = moved_and_changed_;
      s.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, walk_gen_).bind(6, folder_id_);
      s.bind(7, f.born_ns).bind(8, f.size_bytes).bind(9, f.mtime_ns).bind(10, file_system(f)).bind(11, f.dev);
      MORVEL_TRY_VOID(run_and_reset(s));
      ++report_->modified;
    }
    // A failure recorded while the file was on its way (opening the old
    // path) says nothing about the file: every pass tries it again.
    MORVEL_TRY_VOID(clear_failures(row.id));
    return true;
  }
  return false;
}

// A file no identity explained: the row at its path, when there is one, was
// replaced (an editor writes a new file over the old name, which may keep
// the old size and time) and takes the new identity, read again; otherwise
// the file is a new photo. A row at its path that names no file system
// takes a file of one only when the file is its own, or when the rows
// recorded beside it are found to lie on the file's file system: otherwise
// it may be another drive's, and the file is a new photo.
Result<void> WalkWriter::write_by_path(const FileFacts& f, const std::string& path) {
  const std::optional<std::string>& uuid = file_system(f);
  by_path_.bind(1, path).bind(2, uuid);
  MORVEL_TRY(auto known, db::first_row(by_path_, known_row));
  MORVEL_TRY_VOID(by_path_.reset());
  if (!known) return insert(f, path);
  if (uuid && !known->fs_uuid) {
    if (is_own_file(known->recorded(), f)) {
      MORVEL_TRY_VOID(place(*known, f));
    } else {
      MORVEL_TRY(auto settled, before_uuids_.settle(known->dev, known->path));
      if (settled != uuid) return insert(f, path);
    }
  }
  // The same inode and birth on another device number is the same file on
  // a drive mounted again under another number. So is the same birth under
  // another inode number: FAT and exFAT, as on camera cards, number their
  // files afresh at every mount, and a new file is born when it is made.
  const bool born_together = known->born_ns && f.born_ns && *known->born_ns == *f.born_ns;
  return write_in_place(*known, f, born_apart(known->born_ns, f.born_ns) || (known->ino != f.ino && !born_together));
}

// The file at the row's own path: stamped (its identity refreshed) when it
// is the recorded file with its size and time, else reset for every pass.
Result<void> WalkWriter::write_in_place(const KnownRow& row, const FileFacts& f, bool replaced) {
  if (!replaced && row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
    stamp_.bind(1, row.id).bind(2, walk_gen_).bind(3, f.dev).bind(4, f.ino).bind(5, f.born_ns).bind(6, file_system(f));
    MORVEL_TRY_VOID(run_and_reset(stamp_));
    ++report_->unchanged;
    return {};
  }
  changed_in_place_.bind(1, row.id).bind(2, f.size_bytes).bind(3, f.mtime_ns).bind(4, f.dev).bind(5, f.ino);
  changed_in_place_.bind(6, walk_gen_).bind(7, f.born_ns).bind(8, file_system(f));
  MORVEL_TRY_VOID(run_and_reset(changed_in_place_));
  MORVEL_TRY_VOID(clear_failures(row.id));
  ++report_->modified;
  return {};
}

Result<void> WalkWriter::insert(const FileFacts& f, const std::string& path) {
  insert_.bind(1, folder_id_).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, f.size_bytes);
  insert_.bind(6, f.mtime_ns).bind(7, f.dev).bind(8, f.ino).bind(9, seen_at_).bind(10, walk_gen_);
  insert_.bind(11, f.born_ns).bind(12, file_system(f));
  auto inserted = run_and_reset(insert_);
  if (!inserted) return fail_with(std::move(inserted.error()), "inserting " + path);
  ++report_->added;
  return {};
}

Result<void> upsert_photo(db::Connection& conn, int64_t folder_id, int64_t walk_gen, std::vector<FileFacts>& batch,
                          Report& report) {
  return WalkWriter(conn, folder_id, walk_gen).upsert(batch, report);
}

}  // namespace morvel::scan
