// Who is on the other end of a local stream socket. Only processes of the
// agent's own user account may talk to it; everything else is refused.
#pragma once

#include <sys/types.h>

#include "core/error.h"

namespace morvel::platform {

// The user id of the process connected to a unix stream socket.
Result<uid_t> peer_uid(int fd);

// True when the peer runs under the effective user id of this process; false
// when it runs as someone else or its user id cannot be read.
bool peer_is_same_user(int fd);

}  // namespace morvel::platform
