// Opening and reading a photo file of the library. The walk saw a regular
// file, but by the time a pass reads it the name may hold a FIFO (whose
// ordinary open waits for a writer for good), a device, or a file that is
// still being written; the bytes read must stay within what the decode
// budget reserved for them.
//
//   MORVEL_TRY(OpenedPhoto photo, open_photo_file(path), "opening " + shown);
//   auto lease = decode_budget().reserve(photo.size);
//   std::vector<uint8_t> bytes(photo.size);
//   MORVEL_TRY(size_t got, read_whole_photo(photo.fd.get(), bytes), "reading " + shown);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace morvel::scan {

// Why a photo that grew while it was read failed; the walk sees the change
// and the photo is tried again.
inline constexpr std::string_view kGrewWhileRead =
    "the file grew while it was read; it is read again once the change is seen";

struct OpenedPhoto {
  OwnedFd fd;
  uint64_t size = 0;  // as the opened file's status gave it
};

// Opens the file for reading without ever waiting on it, and refuses
// anything that is not a regular file then ("it is not a regular file").
// Other errors are the system's text; the caller names the step and path.
Result<OpenedPhoto> open_photo_file(const std::filesystem::path& path);

// Reads from the file's start into `out`, going on after short and
// interrupted reads; gives how many bytes came, fewer at the end of the file.
Result<size_t> read_from_start(int fd, std::span<uint8_t> out);

// The whole file, into `out` sized to the size it had when opened, and never
// more: gives how many bytes came (fewer when it shrank meanwhile), and
// fails with kGrewWhileRead when there is more to it.
Result<size_t> read_whole_photo(int fd, std::span<uint8_t> out);

}  // namespace morvel::scan
