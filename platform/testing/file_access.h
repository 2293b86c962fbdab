// File-system conditions that tests running as root would not meet
// otherwise: folders that cannot be read (root reads through permission
// bits), files another account owns, a socket another account listens on,
// and drives that are mounted and unmounted under a library folder.
//
//   { PermissionBitsApply held; ASSERT_TRUE(held.applied()); ...walk a chmod 000 folder... }
//   if (!give_to_another_account(file)) GTEST_SKIP() << kOnlyRootGives;
//   if (auto m = mount_tmpfs(dir); !m) GTEST_SKIP() << m.error().text();
#pragma once

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"

namespace morvel::platform::testing {

// While it lives, the calling thread, and every thread it starts meanwhile
// (they inherit its capabilities), is held to permission bits as an ordinary
// user is: the capabilities that let root read and search anything leave the
// thread's effective set, and come back when it goes. For a process without
// them it changes nothing.
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
    applied_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionBitsApply() {
    if (applied_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  PermissionBitsApply(const PermissionBitsApply&) = delete;
  PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

  bool applied() const { return applied_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool applied_ = false;
};

// The account that planted files in the tests: nobody's, never the test's.
inline constexpr uid_t kAnotherAccount = 65534;
inline constexpr const char* kOnlyRootGives = "only root can give a file to another account";

// Gives the entry at `path` (a link itself, not what it leads to) to
// another account; false when this process may not (it is not root).
inline bool give_to_another_account(const std::filesystem::path& path) {
  return ::geteuid() == 0 && ::lchown(path.c_str(), kAnotherAccount, kAnotherAccount) == 0;
}

// Has the bound unix socket `fd` listen as another account's would: whoever
// connects to it is told that account is at the other end. False when this
// process may not (it is not root).
inline bool listen_as_another_account(int fd) {
  if (::geteuid() != 0) return false;
  bool listening = false;
  // The system call itself changes the credentials of the calling thread
  // alone (the C library's wrapper changes every thread's), and that thread
  // ends with them.
  std::thread([&] {
    listening = ::syscall(SYS_setresuid, -1, kAnotherAccount, -1) == 0 && ::listen(fd, 8) == 0;
  }).join();
  return listening;
}

// A group that other accounts are in ("nogroup", the group of several
// system accounts), never this account's private group.
inline constexpr gid_t kSharedGroup = 65534;

// Gives the entry at `path` (a link itself) to that shared group, its owner
// kept; false when this process may not (it is not root).
inline bool give_to_a_shared_group(const std::filesystem::path& path) {
  return ::geteuid() == 0 && ::lchown(path.c_str(), static_cast<uid_t>(-1), kSharedGroup) == 0;
}

// This account's private group, when the system gives it one: its primary
// group, named as the account, with no member listed.
inline std::optional<gid_t> private_group_of_this_account() {
  const struct passwd* account = ::getpwuid(::geteuid());
  if (!account) return std::nullopt;
  const struct group* group = ::getgrgid(account->pw_gid);
  if (!group || std::string(group->gr_name) != account->pw_name || (group->gr_mem && group->gr_mem[0]))
    return std::nullopt;
  return group->gr_gid;
}

// Mounts a small tmpfs, a file system of its own device, at `where`; its
// top folder is the mounting account's own (0700), as a folder the agent
// keeps its index in must be, not open to all as a bare tmpfs is.
inline Result<void> mount_tmpfs(const std::filesystem::path& where) {
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0)
    return fail_with(Error(std::strerror(errno)), "mounting a tmpfs at " + where.string());
  return {};
}

// Shows the folder `from` (and its file system's device) at `where`.
inline Result<void> bind_mount(const std::filesystem::path& from, const std::filesystem::path& where) {
  if (::mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail_with(Error(std::strerror(errno)), "mounting " + from.string() + " at " + where.string());
  return {};
}

inline Result<void> unmount(const std::filesystem::path& where) {
  if (::umount2(where.c_str(), 0) != 0)
    return fail_with(Error(std::strerror(errno)), "unmounting " + where.string());
  return {};
}

}  // namespace morvel::platform::testing
