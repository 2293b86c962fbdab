#include "core/own_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Group-writable counts as other accounts: the group may hold anyone.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::optional<std::string> not_own(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & kWritableByOthers) return std::string("other accounts can write to it");
  return std::nullopt;
}

Error refused(const fs::path& path, const std::string& why) { return Error(path.string() + ": " + why); }

}  // namespace

std::optional<std::string> not_own_file(const struct stat& st, bool single_name) {
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (auto why = not_own(st)) return why;
  if (single_name && st.st_nlink > 1) return std::string("another name leads to the same file");
  return std::nullopt;
}

std::optional<std::string> not_own_folder(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  return not_own(st);
}

Result<bool> own_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(refused(folder, std::strerror(errno)));
  }
  if (auto why = not_own_folder(st)) return fail(refused(folder, *why));
  return true;
}

Result<bool> own_file_below(const fs::path& root, const fs::path& relative) {
  if (relative.native().find('\0') != std::string::npos) return fail(refused(relative, "the path holds a NUL byte"));
  // Appended to `root`, a path from the file system's root would replace it.
  if (relative.has_root_path()) return fail(refused(relative, "it leads out of " + root.string()));
  MORVEL_TRY(bool root_there, own_folder(root));
  if (!root_there) return false;
  fs::path at = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (part->empty() || *part == ".") continue;
    if (*part == "..") return fail(refused(relative, "it leads out of " + root.string()));
    at /= *part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return fail(refused(at, std::strerror(errno)));
    }
    const bool is_last = std::next(part) == relative.end();
    // A folder or FIFO of this account's in a file's place holds no file.
    if (is_last && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !not_own(st)) return false;
    if (auto why = is_last ? not_own_file(st) : not_own_folder(st)) return fail(refused(at, *why));
  }
  return true;
}

}  // namespace morvel
