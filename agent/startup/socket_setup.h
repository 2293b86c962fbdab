// Socket mode's claim on a library: the one-agent lock beside the socket,
// the removal of a socket an earlier agent left, and the listening socket
// itself, owner-only. All of it runs on the start-up thread before any other
// thread of the agent exists (the umask is process-wide).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace morvel::agent {

// The longest socket path a unix socket takes on every system the agent runs
// on, without its terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Fails with "the socket path is N bytes, more than a unix socket allows: P".
Result<void> check_socket_path(const std::string& socket_path);

// Whoever else may write the socket's folder could remove the socket and
// listen in its place, and take the next client's requests. Fails with "the
// socket's folder is refused: <folder>: <why>; give the socket a folder of
// this account's that no other account can write, and start again" unless
// the folder is this account's and no other account can write it, or is a
// sticky folder of this account's or root's (the system's temporary
// folder), where no one else can take the socket's name away; a link there
// must be this account's. A folder that is not there passes: opening the
// lock names it. Nothing is written or changed.
Result<void> check_socket_folder(const std::string& socket_path);

// The socket path with the extension of its file name (after the last dot)
// replaced by "lock"; "lock" is added to a name without one.
std::string lock_path_for(const std::string& socket_path);

// An open descriptor holding the exclusive lock; closed on destruction, which
// the agent leaves to the end of the process.
class AgentLock {
 public:
  explicit AgentLock(int fd) : fd_(fd) {}
  AgentLock(AgentLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AgentLock& operator=(AgentLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  AgentLock(const AgentLock&) = delete;
  ~AgentLock();

 private:
  int fd_;
};

// Opens (creating it when missing) and locks the lock file without waiting.
// Nothing when another process holds the lock. Fails with "opening " + path
// or "locking " + path, with the cause.
Result<std::optional<AgentLock>> take_agent_lock(const std::string& lock_path);

// Removes a socket left at the path by an earlier agent (logged). Nothing
// there is fine. Anything that is not a socket is never removed: that fails
// with "removing " + path, as does a removal that fails (for another
// account's socket, with whose it is).
Result<void> remove_stale_socket(const std::string& socket_path);

// Binds a unix stream socket at the path under umask 077, listens with the
// largest backlog the system allows, and makes the socket file owner read
// and write only. Gives the listening descriptor (close-on-exec). Fails with
// "listening on " + path or "restricting " + path, with the cause.
Result<int> bind_listener(const std::string& socket_path);

// The claim on a library that socket mode takes before anything of the
// library changes: the lock, held for the life of the process, and the
// listening socket, owned by the transport once it starts.
struct LibraryClaim {
  AgentLock lock;
  int listener = -1;
};

// The first stage of serving in socket mode: checks the path and its
// folder (nothing is written in a refused one), takes the lock
// (nothing, logged, when another agent holds it), removes a stale socket and
// binds the new one.
Result<std::optional<LibraryClaim>> claim_library(const std::string& socket_path);

}  // namespace morvel::agent
