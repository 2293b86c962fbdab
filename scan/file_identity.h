// What tells a photo's file for the one the index recorded: the file system
// it lies on (known by its UUID where it keeps one, looked up once per
// device) and the identity the walk keeps (device, inode and, where the
// file system keeps it, birth time). A path alone does not: a card put in
// the place of another may hold a file of the same name, even on the same
// device and inode.
//
//   PassFileSystems file_systems;   // shared by a pass's workers
//   MORVEL_TRY_VOID(expect_recorded_file(opened, *photo.recorded, file_systems));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scan/walk.h"

namespace morvel::scan {

// The UUIDs of the file systems files lie on, by device number: a lookup
// reads the device's first blocks. Not safe on several threads at once.
class FileSystemIds {
 public:
  // The UUID of the file system that holds `path`, whose files show device
  // number `device`; nothing where it keeps none or it cannot be read. Kept
  // only for the device the lookup met: a file gone since it was listed
  // tells nothing of its device.
  const std::optional<std::string>& uuid(int64_t device, const std::filesystem::path& path);

 private:
  std::map<int64_t, std::optional<std::string>> by_device_;
};

// The same, shared by the workers of an analysis pass.
class PassFileSystems {
 public:
  std::optional<std::string> uuid(int64_t device, const std::filesystem::path& path);
  // Drops what was looked up: a drive may have been swapped since.
  void forget();

 private:
  std::mutex mutex_;
  FileSystemIds ids_;
};

// What the walk recorded of a photo's file; a value the row lacks is not
// compared.
struct RecordedFile {
  std::optional<int64_t> dev;
  std::optional<int64_t> ino;
  std::optional<int64_t> born_ns;
  std::optional<std::string> fs_uuid;
};

// Why a pass did not read a photo: the file at its path is another one than
// the walk recorded (a card swapped for another of the same names, a file
// replaced since the walk). It goes to the walk, as a file gone from its
// path does.
inline constexpr std::string_view kNotTheRecordedFile =
    "another file lies there than the walk recorded; the walk settles it";

// Whether the file of `opened` (lying on the file system of UUID
// `opened_uuid`) is the recorded one: on the recorded file system where the
// row names one and the opened file's is known, else on the recorded
// device; of the recorded inode; and born at the recorded time where both
// birth times are known.
bool is_recorded_file(const FileFacts& opened, const std::optional<std::string>& opened_uuid,
                      const RecordedFile& recorded);

// Fails with kNotTheRecordedFile unless the file of `opened` is the
// recorded one; a file system's UUID is looked up only for a row that
// names one.
Result<void> expect_recorded_file(const FileFacts& opened, const RecordedFile& recorded,
                                  PassFileSystems& file_systems);

}  // namespace morvel::scan
