#include "platform/memory.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morvel::platform {

void keep_freed_memory(std::size_t keep_bytes) {
#if defined(__GLIBC__)
  // Blocks that would have their own mapping come from the heap instead, so
  // freeing them leaves the pages in place for the next picture.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, keep_bytes > INT_MAX ? INT_MAX : static_cast<int>(keep_bytes));
#else
  (void)keep_bytes;
#endif
}

void reuse_freed_blocks(std::size_t largest_reused, std::size_t keep_bytes) {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from moving it on its own.
  mallopt(M_MMAP_THRESHOLD, largest_reused > INT_MAX ? INT_MAX : static_cast<int>(largest_reused));
  mallopt(M_TRIM_THRESHOLD, keep_bytes > INT_MAX ? INT_MAX : static_cast<int>(keep_bytes));
#else
  (void)largest_reused;
  (void)keep_bytes;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace morvel::platform
