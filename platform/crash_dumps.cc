#include "platform/crash_dumps.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace morvel::platform {

// A process that is not dumpable writes no core (unless the administrator
// asked for cores of such processes, which only root may then read), and its
// /proc files belong to root, so no other process of the account can read
// its memory there or through ptrace.
Result<void> keep_out_of_crash_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace morvel::platform
