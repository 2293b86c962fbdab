// Owner-only files: the secrets and the library key kept beside the index
// when there is no keychain, and other files only this account may read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace morvel::vault {

// Puts `bytes` at `path` with mode 0600, whatever mode an earlier file had.
// The bytes go to a new temporary file in the same folder (created 0600,
// exclusively, never through a symbolic link), are synced, and the file is
// renamed over `path`; then the folder is synced. A reader sees the old
// contents or the new ones, never a part, and a crash loses neither.
// Failure: "writing <path>" with the I/O error as cause.
Result<void> write_private_file(const std::string& path, std::span<const uint8_t> bytes);

// As `write_private_file`, but fails with "writing <path>: File exists" when
// anything is already at `path`: for a file that must never replace another
// (a new library key must not overwrite one that appeared meanwhile).
Result<void> write_new_private_file(const std::string& path, std::span<const uint8_t> bytes);

// All bytes of a file; nothing when no file is at `path`. A failure is the
// bare I/O error: the caller names what it was reading.
Result<std::optional<std::vector<uint8_t>>> read_whole_file(const std::string& path);

// The text of an I/O error, as it appears as the cause in an error chain.
Error io_error(const std::error_code& ec);

}  // namespace morvel::vault
