// Owner-only files: the secrets and the library key kept beside the index
// when there is no keychain, and the other files and folders the agent makes
// in the data, cache and logs folders, which only this account may read.
// Nothing here writes through a symbolic link planted where a file of ours
// is to be, no mode depends on the process's umask, and nothing changes or
// removes what the agent did not make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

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

// A new file at `path`, open for writing, mode exactly 0600; fails with the
// bare I/O error ("File exists") when anything is there already, a
// symbolic link included: for temporary files under names others can guess.
Result<OwnedFd> create_private_file(const std::filesystem::path& path);

// Opens `path` with `flags` (O_WRONLY or O_RDWR, with O_APPEND or O_CREAT as
// wanted), never through a symbolic link ("Too many levels of symbolic
// links") and never anything but a regular file of that one name ("it is
// not a regular file": a FIFO planted there is not waited on; "another name
// leads to the same file": a hard link; "it belongs to another account (uid
// N)"), and gives the file mode exactly 0600, whatever an earlier file had.
// The error is the bare I/O error.
Result<OwnedFd> open_private_file(const std::filesystem::path& path, int flags);

// Gives the file at `path` mode 0600 when it is one of this account's
// regular files (one of the agent's: the index, an old log); a symbolic
// link, another account's file or no file at all is left as it is. Never
// fails: a mode that cannot be set leaves the file as it was.
void restrict_file_to_owner(const std::filesystem::path& path);

// Creates `folder` and its missing parents, each new one with mode exactly
// 0700; folders already there (through symbolic links too) keep their mode.
// The error is the bare I/O error.
Result<void> create_private_folders(const std::filesystem::path& folder);

// Makes `folder` a folder of this account's, owner-only, for a folder wholly
// the agent's (each prefix folder of the thumbnail cache, whose names alone
// tell what the library holds; the optimised copies of models). One that is not there is made (as
// create_private_folders); one of this account's is narrowed to 0700.
// Anything else there (another account's folder, a link, a file) is left
// as it is, and the call fails with "<path>: <why>" ("it belongs to another
// account (uid N)", "it is a symbolic link", "it is not a folder"): nothing
// is to be written there.
Result<void> claim_private_folder(const std::filesystem::path& folder);

// A folder the person names for the agent's files (the thumbnail cache, the
// logs): made owner-only when it is not there (as create_private_folders);
// one already there, or a link of this account's to one, is used as it is,
// its mode unchanged, when it is this account's and no other account can
// write it; the files and folders the agent makes in it are its own and
// private. Otherwise fails with "<path>: <why>" (as own_folder, or "it
// belongs to another account (uid N)" for another account's link), or
// "creating <path>" with the I/O error, and nothing is to be written there.
Result<void> use_own_folder(const std::filesystem::path& folder);

// All bytes of a file; nothing when no file is at `path`. A failure is the
// bare I/O error: the caller names what it was reading. A symbolic link
// ("Too many levels of symbolic links") and anything but a regular file
// ("it is not a regular file"; a folder: "Is a directory") are not read, and
// a FIFO is not waited on.
Result<std::optional<std::vector<uint8_t>>> read_whole_file(const std::string& path);

// The text of an I/O error, as it appears as the cause in an error chain.
Error io_error(const std::error_code& ec);

}  // namespace morvel::vault
