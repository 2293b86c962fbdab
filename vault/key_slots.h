// The process-wide keys derived from the library key: set once by start-up,
// before any thread that reads them starts, and read everywhere after without
// locking. Until the index key is set, index connections are opened unkeyed.
#pragma once

#include <array>
#include <cstdint>

namespace morvel::vault {

using Key32 = std::array<uint8_t, 32>;

// Sets a slot; a second call is a programming error and returns false without
// changing the slot.
bool set_index_key(const Key32& key);
bool set_thumbnail_key(const Key32& key);

// The slot's key, or nullptr while it is unset.
const Key32* index_key();
const Key32* thumbnail_key();

}  // namespace morvel::vault
