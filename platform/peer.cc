/*
 * Reads the credentials of a unix socket's peer through SO_PEERCRED and compares the peer's uid
 * with this process's effective uid.
 */
#include "platform/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvel::platform {

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail_with(Error(std::strerror(errno)), "reading the peer's user id");
  }
  // A reply shorter than a whole ucred could leave uid unset, so it is refused.
  if (len != sizeof cred) return fail("reading the peer's user id: short answer");
  return cred.uid;
}

bool peer_is_same_user(int fd) {
  Result<uid_t> uid = peer_uid(fd);
  // A failed read counts as a different user.
  return uid && *uid == geteuid();
}

}  // namespace morvel::platform
