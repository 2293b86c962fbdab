// How a process's allocator treats large blocks it frees. The decode helper
// allocates the same large picture buffers for every photo; handing them back
// to the system after each one and faulting fresh zeroed pages in for the
// next costs about a third of a decode. A background service, on the other
// hand, gives its free pages back once a burst of work is over.
#pragma once

#include <cstddef>

namespace morvel::platform {

// Keeps freed memory, large blocks included, for reuse by later allocations;
// memory goes back to the system only once more than `keep_bytes` of it lies
// free at the top of the heap. Call once at start, before other threads run.
// Does nothing where the allocator does not offer it.
void keep_freed_memory(std::size_t keep_bytes);

// For a long-running service that works in bursts: blocks up to
// `largest_reused` bytes (picture buffers) come from the heap and are kept
// for reuse once freed, until more than `keep_bytes` lies free at the top;
// larger blocks (models) still go straight back to the system when freed.
// Call once at start, before other threads run. Does nothing where the
// allocator does not offer it.
void reuse_freed_blocks(std::size_t largest_reused, std::size_t keep_bytes);

// Returns the allocator's free pages to the system, as the indexer does
// after each cycle. Never fails.
void release_free_memory();

}  // namespace morvel::platform
