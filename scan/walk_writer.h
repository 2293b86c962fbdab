// The walk's writer of batches, internal to scan/walk: upsert_photo's work
// with its statements prepared once and kept from batch to batch of one
// folder's walk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/file_identity.h"
#include "scan/rows_before_uuids.h"
#include "scan/walk.h"

namespace morvel::scan {

class WalkWriter {
 public:
  WalkWriter(db::Connection& conn, int64_t folder_id, int64_t walk_gen)
      : conn_(conn), folder_id_(folder_id), walk_gen_(walk_gen), before_uuids_(conn, file_systems_) {}

  // As upsert_photo: one transaction, the batch emptied on success.
  Result<void> upsert(std::vector<FileFacts>& batch, Report& report);

  // A photo row as a lookup found it.
  struct KnownRow {
    int64_t id = 0;
    std::string path;
    int64_t size_bytes = 0;
    int64_t mtime_ns = 0;
    int64_t ino = 0;
    std::optional<int64_t> born_ns;
    int64_t dev = 0;
    std::optional<std::string> fs_uuid;  // nothing: recorded before UUIDs were kept, or of a drive without one
    RecordedFacts recorded() const { return {ino, born_ns, size_bytes, mtime_ns}; }
  };

 private:
  // The UUID of the file system the file lies on, looked up once per device
  // and walk; nothing where it keeps none or cannot be read.
  const std::optional<std::string>& file_system(const FileFacts& f);
  Result<std::vector<bool>> stamp_unchanged(const std::vector<FileFacts>& batch,
                                            const std::vector<std::string>& paths);
  Result<void> prepare();
  Result<void> clear_failures(int64_t id);
  Result<std::vector<KnownRow>> rows_of_identity(const FileFacts& f);
  // Whether the row, found by the file's identity, may be the file's.
  bool may_be_file_of(const KnownRow& row, const FileFacts& f);
  bool still_there(const std::string& path, const FileFacts& f);
  // A row that names no file system learns the file's, which is its own.
  Result<void> place(const KnownRow& row, const FileFacts& f);
  Result<bool> follow_identity(const FileFacts& f, const std::string& path);
  Result<void> write_by_path(const FileFacts& f, const std::string& path);
  // `replaced`: the file is not the one the row recorded at its path.
  Result<void> write_in_place(const KnownRow& row, const FileFacts& f, bool replaced);
  Result<void> insert(const FileFacts& f, const std::string& path);

  db::Connection& conn_;
  const int64_t folder_id_;
  const int64_t walk_gen_;
  Report* report_ = nullptr;
  int64_t seen_at_ = 0;  // the first_seen_at of the photos the batch being written adds
  FileSystemIds file_systems_;
  RowsBeforeUuids before_uuids_;
  bool prepared_ = false;
  bool stamp_prepared_ = false;
  db::Statement stamp_same_, by_path_, by_identity_, stamp_, changed_in_place_, displace_, moved_, moved_and_changed_,
      clear_failures_, insert_;
};

}  // namespace morvel::scan
