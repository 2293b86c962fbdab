// Whether a file or folder is this account's alone: what another account
// made, can write, or reaches through a link is never loaded, read as a key
// or written to. Nothing here follows a link below the folder it starts
// from, and nothing waits on a FIFO.
//
//   MORVEL_TRY(bool present, own_file_below(models, "runtime/libonnxruntime.so"));
//   if (auto why = not_own_file(st)) refuse("...: " + *why);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace morvel {

// Why the entry `st` (from lstat or fstat) is not a regular file of this
// account that no other account can write, or nothing when it is. A group
// may write it only when that group is the account's private group (its
// primary group, named as the account, with no other account in it). With
// `single_name`, a file that another name also leads to (a hard link) is
// refused too. The texts: "it is a symbolic link", "it is not a regular
// file", "it belongs to another account (uid N)", "other accounts can write
// to it", "another name leads to the same file".
std::optional<std::string> not_own_file(const struct stat& st, bool single_name = false);

// As not_own_file for a folder: "it is not a folder" in place of the file's
// kind.
std::optional<std::string> not_own_folder(const struct stat& st);

// Whether `relative` (one or more names, no "..", not from the file
// system's root) below the folder `root` is a regular file of this
// account's, reached through folders of its own that no other account can
// write, without a symbolic link below `root` (the way to `root` itself may
// pass links). False when nothing is there, or only a folder or other entry
// of this account's that is no file and no link; otherwise the error "<the
// path that failed>: <why>".
Result<bool> own_file_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// Whether `folder` is a folder of this account's that no other account can
// write (a link to such a folder counts); false when nothing is there,
// otherwise the error "<folder>: <why>".
Result<bool> own_folder(const std::filesystem::path& folder);

// As own_folder, for the folder of a listening socket, where what matters is
// that no other account can take the socket's name away: a sticky folder
// that this account or root owns counts too, however open (the system's
// temporary folder), since only an entry's owner, the folder's owner and
// root may remove or rename an entry there.
Result<bool> own_socket_folder(const std::filesystem::path& folder);

// Who `uid` is, for a message: "uid 1001, sam", or "uid 1001" when no
// account has that uid.
std::string account_named(uid_t uid);

}  // namespace morvel
