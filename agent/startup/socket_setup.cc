#include "agent/startup/socket_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "core/fd.h"
#include "core/log.h"
#include "core/own_files.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// A file of the socket's another account made, which only it may remove.
Error another_accounts(uid_t owner) {
  return Error("it belongs to another account (" + account_named(owner) +
               "); remove it, or give the socket a folder of your own");
}

}  // namespace

Result<void> check_socket_folder(const std::string& socket_path) {
  std::filesystem::path folder = std::filesystem::path(socket_path).parent_path();
  if (folder.empty()) folder = ".";
  const auto refused = [](const Error& why) {
    return fail(Error("the socket's folder is refused: " + why.text() +
                      "; give the socket a folder of this account's that no other account can write, and start "
                      "again"));
  };
  // A link there must be the person's own, as for the other folders they
  // name; the folder it leads to is judged below.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return refused(Error(folder.string() + ": it belongs to another account (uid " + std::to_string(st.st_uid) + ")"));
  // A folder that is not there is named by the lock's opening.
  if (auto own = own_socket_folder(folder); !own) return refused(own.error());
  return {};
}

Result<void> check_socket_path(const std::string& socket_path) {
  if (socket_path.size() <= kMaxSocketPathBytes) return {};
  return fail("the socket path is " + std::to_string(socket_path.size()) +
              " bytes, more than a unix socket allows: " + socket_path);
}

std::string lock_path_for(const std::string& socket_path) {
  const std::size_t name_start = socket_path.rfind('/') == std::string::npos ? 0 : socket_path.rfind('/') + 1;
  const std::size_t dot = socket_path.rfind('.');
  if (dot == std::string::npos || dot < name_start) return socket_path + ".lock";
  return socket_path.substr(0, dot + 1) + "lock";
}

AgentLock::~AgentLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<AgentLock>> take_agent_lock(const std::string& lock_path) {
  // Owner-only and never through a link: nobody else has any business
  // with the lock, and a planted link must not lend us another file.
  auto opened = vault::open_private_file(lock_path, O_WRONLY | O_CREAT);
  if (!opened) {
    // In a socket folder others share, another account may have made the
    // lock first: say whose it is, not only that it could not be opened.
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      return fail_with(another_accounts(st.st_uid), "opening " + lock_path);
    return fail_with(std::move(opened.error()), "opening " + lock_path);
  }
  const int fd = opened->release();
  AgentLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return std::optional<AgentLock>();
    return fail_with(os_error(err), "locking " + lock_path);
  }
  return std::optional<AgentLock>(std::move(lock));
}

Result<void> remove_stale_socket(const std::string& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_with(os_error(errno), "removing " + socket_path);
  }
  // Only a socket is an earlier agent's leftover; any other file there is
  // somebody's data and stays.
  if (!S_ISSOCK(st.st_mode)) return fail_with(Error("it is not a socket"), "removing " + socket_path);
  // Another account's socket is no earlier agent's of this account (root
  // could remove it, and cut off the service listening there): say whose
  // it is, as for the lock.
  if (st.st_uid != ::geteuid()) return fail_with(another_accounts(st.st_uid), "removing " + socket_path);
  if (::unlink(socket_path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail_with(os_error(errno), "removing " + socket_path);
  }
  log_event(LogLevel::Info, "morvel_agent::transport::unix", "removed a socket an earlier agent left",
            {{"path", socket_path}});
  return {};
}

Result<int> bind_listener(const std::string& socket_path) {
  const std::string what = "listening on " + socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.find('\0') != std::string::npos) return fail_with(Error("the path holds a NUL byte"), what);
  if (socket_path.size() >= sizeof(addr.sun_path)) return fail_with(Error("the path is too long"), what);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  const mode_t previous = ::umask(077);
  int err = 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
             ::listen(fd, INT_MAX) != 0) {
    err = errno;
  }
  ::umask(previous);
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    return fail_with(os_error(err), what);
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    err = errno;
    ::close(fd);
    return fail_with(os_error(err), "restricting " + socket_path);
  }
  return fd;
}

Result<std::optional<LibraryClaim>> claim_library(const std::string& socket_path) {
  MORVEL_TRY_VOID(check_socket_path(socket_path));
  MORVEL_TRY_VOID(check_socket_folder(socket_path));
  MORVEL_TRY(auto lock, take_agent_lock(lock_path_for(socket_path)));
  if (!lock) {
    log_event(LogLevel::Info, "morvel_agent", "another agent has this library, leaving it be",
              {field_display("socket", socket_path)});
    return std::optional<LibraryClaim>();
  }
  MORVEL_TRY_VOID(remove_stale_socket(socket_path));
  MORVEL_TRY(int fd, bind_listener(socket_path));
  return std::optional<LibraryClaim>(LibraryClaim{std::move(*lock), fd});
}

}  // namespace morvel::agent
