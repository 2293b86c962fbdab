// Reading the model archives: a tar stream behind one compression filter
// (Zstandard for the archive that ships with the application, bzip2 for the
// keyword spotter's), entry after entry. Only regular entries are offered,
// each by the last component of its path, and its data is copied into a
// part file of our own naming, so no name from an archive ever reaches the
// disk and no entry can write more than its expected size.
//
//   MORVEL_TRY(TarReader tar, TarReader::open(path, Compression::Zstd));
//   while (true) {
//     MORVEL_TRY(std::optional<TarEntry> entry, tar.next());
//     if (!entry) break;
//     ...
//   }
//
// A TarReader belongs to one thread at a time. Its errors are the archive
// library's or the system's text, for callers to put in their own words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "scan/part_file.h"


struct archive;

namespace morvel::scan {

enum class Compression { Zstd, Bzip2 };

struct TarEntry {
  // The last component of the entry's path; none when the path has none or
  // is not valid UTF-8.
  std::optional<std::string> name;
  std::optional<uint64_t> size;  // as the header gives it
};

class TarReader {
 public:
  // Opens the file, reading it in pieces of 8,192 bytes. An error whose
  // phrase is "setting up the decoder" is the filter's; any other is the
  // opening's.
  static Result<TarReader> open(const std::filesystem::path& path, Compression compression);

  TarReader(TarReader&&) noexcept;
  TarReader& operator=(TarReader&&) noexcept;
  ~TarReader();

  // The next regular entry (others are skipped), or none at the end.
  Result<std::optional<TarEntry>> next();

  // Copies the current entry's data into `part` in pieces of 8,192 bytes.
  // An entry that is, or turns out, longer than `bound` is abandoned with
  // "{name} is {bytes} bytes, expected {bound}"; a read failure is the
  // archive's error wrapped in `reading` (bare when empty), a write failure
  // the system's wrapped in `writing` (bare when empty).
  Result<void> copy_entry(PartFile& part, std::string_view name, uint64_t bound, const std::string& reading,
                          const std::string& writing);

 private:
  explicit TarReader(struct archive* handle) : handle_(handle) {}
  struct Close {
    void operator()(struct archive* a) const;
  };
  std::unique_ptr<struct archive, Close> handle_;
  std::optional<uint64_t> size_;  // the current entry's, as its header gives it
};

// "{name} is {bytes} bytes, expected {size}": the one text for a file whose
// length is not its catalogue size.
std::string wrong_size_text(std::string_view name, uint64_t bytes, uint64_t size);

// How a caller words the failures of `install_entry`; an empty phrase keeps
// the bare error.
struct EntryTexts {
  std::string reading = {};   // the archive could not be read
  std::string writing = {};   // followed by the part file's path: the part file could not be written
  std::string placing = {};   // the checked file could not be renamed
  std::string_view mismatch = {};  // between the name and "hashed to": " in the wake model"
};

// Copies the current entry into a new part file in `folder`, bounded by
// `size`, checks its SHA-256 against `sha256` ("{name}{mismatch} hashed to
// {found}, expected {sha256}") and renames it to `folder`/`name`. On every
// failure the part file is deleted.
Result<void> install_entry(TarReader& tar, const std::filesystem::path& folder, std::string_view name,
                           std::string_view sha256, uint64_t size, const EntryTexts& texts);

}  // namespace morvel::scan
