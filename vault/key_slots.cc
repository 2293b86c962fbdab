/*
 * Keeps each derived key in a process-wide slot that only the first set call fills.
 */
#include "vault/key_slots.h"

#include <atomic>

namespace morvel::vault {
namespace {

struct Slot {
  Key32 key{};
  std::atomic<bool> claimed{false};
  std::atomic<const Key32*> ready{nullptr};

  bool set(const Key32& k) {
    if (claimed.exchange(true)) return false;
    key = k;
    // Published only after the copy, so a reader's acquire load of a non-null pointer sees the
    // complete key.
    ready.store(&key, std::memory_order_release);
    return true;
  }
  const Key32* get() const { return ready.load(std::memory_order_acquire); }
};

Slot index_slot;
Slot thumbnail_slot;

}  // namespace

bool set_index_key(const Key32& key) { return index_slot.set(key); }
bool set_thumbnail_key(const Key32& key) { return thumbnail_slot.set(key); }
const Key32* index_key() { return index_slot.get(); }
const Key32* thumbnail_key() { return thumbnail_slot.get(); }

}  // namespace morvel::vault
