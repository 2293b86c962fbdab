#include "decode/memory_limit.h"

#include <unistd.h>

#include <fstream>

namespace morvel::decode {
namespace {

// What the process has mapped now, in bytes; 0 when it cannot be read.
uint64_t mapped_now() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

}  // namespace

AddressSpaceLimit::AddressSpaceLimit(uint64_t bytes) {
  if (bytes == 0 || ::getrlimit(RLIMIT_AS, &saved_) != 0) return;
  const uint64_t mapped = mapped_now();
  if (mapped == 0) return;
  rlim_t limit = mapped + bytes + kDecodeMappingRoom;
  // Never above the limit the helper was started with.
  if (saved_.rlim_cur != RLIM_INFINITY && limit > saved_.rlim_cur) limit = saved_.rlim_cur;
  struct rlimit lowered = saved_;
  lowered.rlim_cur = limit;
  applied_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
}

AddressSpaceLimit::~AddressSpaceLimit() {
  if (applied_) (void)::setrlimit(RLIMIT_AS, &saved_);
}

}  // namespace morvel::decode
