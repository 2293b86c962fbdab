// A model file on its way in: written beside its destination under a name
// of its own, "{name}.{pid}-{n}.part", made exclusively, then checked and
// renamed into place. Since no two writers ever share a name, the start-up
// expansion, a fetch, the two groups that list the same file and two
// unpackers never write into one file; a file under its final name is
// always whole, because only a rename puts it there.
//
//   MORVEL_TRY(PartFile part, PartFile::create(models, "yunet-2023mar.onnx"));
//   MORVEL_TRY_VOID(part.write(bytes));
//   MORVEL_TRY_VOID(part.close());
//   MORVEL_TRY_VOID(part.place(models / "yunet-2023mar.onnx"));   // else deleted when it goes
//
// A PartFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"

namespace morvel::scan {

class PartFile {
 public:
  // Creates "{name}.{pid}-{n}.part" in `folder` for writing, owner-only
  // (0600) whatever the umask, failing rather than opening a file that
  // exists or writing through a link. Error: "creating {path}", caused by
  // the system's error, or by "{folder}: {why}" for a folder that is not
  // this account's alone (as own_folder).
  static Result<PartFile> create(const std::filesystem::path& folder, std::string_view name);

  PartFile(PartFile&&) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  // Deletes the file unless it was placed.
  ~PartFile();

  const std::filesystem::path& path() const { return path_; }
  // Bytes handed to `write` so far.
  uint64_t written() const { return written_; }

  // Writes through a buffer of 8,192 bytes. Errors are the system's text.
  Result<void> write(std::span<const uint8_t> bytes);
  // Writes what is buffered and closes the file.
  Result<void> close();
  // Renames the closed file to `destination`, where nothing is or a regular
  // file of this account's; from then on it is no longer this object's to
  // delete. Anything else there stays, and the error is "{destination}:
  // {why}" (as not_own_file: another account's file, a link, a FIFO).
  Result<void> place(const std::filesystem::path& destination);

 private:
  PartFile(int fd, std::filesystem::path path);
  Result<void> flush();
  void discard();

  int fd_ = -1;
  std::filesystem::path path_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  bool placed_ = false;
};

// Deletes the part files in `folder` whose process no longer runs, left
// behind when a process ended in the middle of writing one. Only those of
// this account whose final name `ours` accepts (the names the caller writes
// there) are the agent's: the folder may be one the person named, holding
// downloads of their own under names of that shape. Those of this process
// and of processes still running are kept.
void remove_dead_part_files(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view name)>& ours);

}  // namespace morvel::scan
