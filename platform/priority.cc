#include "platform/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvel::platform {

// On Linux a thread is a task of its own: PRIO_PROCESS with the thread's id
// changes that thread alone.
Result<void> lower_thread_priority() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice) != 0)
    return fail(std::strerror(errno));
  return {};
}

}  // namespace morvel::platform
