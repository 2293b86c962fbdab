#include "core/own_files.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morvel {
namespace {

namespace fs = std::filesystem;

// The account's private group, when it has one: its primary group, named as
// the account, that no other account belongs to, whether by the group's
// member list or as its own primary group. Under a umask of 002, the default
// of many systems that give each account such a group, what the account
// makes is writable by that group alone, which is no other account.
std::optional<gid_t> find_private_group() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  struct passwd account {}, *found_account = nullptr;
  if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found_account) != 0 || !found_account)
    return std::nullopt;
  const std::string name = account.pw_name;
  const gid_t gid = account.pw_gid;
  std::vector<char> group_buffer(16384);
  struct group group {}, *found_group = nullptr;
  if (::getgrgid_r(gid, &group, group_buffer.data(), group_buffer.size(), &found_group) != 0 || !found_group ||
      name != group.gr_name)
    return std::nullopt;
  for (char** member = group.gr_mem; member && *member; ++member)
    if (name != *member) return std::nullopt;
  // An account list that cannot be read to its end leaves it unknown, and
  // so not private.
  bool shared = false;
  int read = 0;
  ::setpwent();
  struct passwd other {}, *next = nullptr;
  while (!shared && (read = ::getpwent_r(&other, buffer.data(), buffer.size(), &next)) == 0 && next)
    shared = other.pw_gid == gid && other.pw_uid != uid;
  ::endpwent();
  if (shared || (read != 0 && read != ENOENT)) return std::nullopt;
  return gid;
}

// Looked up once: the answer does not change while the agent runs.
bool private_group(gid_t gid) {
  static const std::optional<gid_t> own = find_private_group();
  return own && *own == gid;
}

std::optional<std::string> not_own(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  // Group-writable counts as other accounts, since the group may hold
  // anyone, unless the group is the account's private one.
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !private_group(st.st_gid)))
    return std::string("other accounts can write to it");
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

Result<bool> own_socket_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(refused(folder, std::strerror(errno)));
  }
  const bool kept_by_its_owner = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if (kept_by_its_owner && (st.st_uid == ::geteuid() || st.st_uid == 0)) return true;
  if (auto why = not_own_folder(st)) return fail(refused(folder, *why));
  return true;
}

std::string account_named(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    text += std::string(", ") + found->pw_name;
  return text;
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
