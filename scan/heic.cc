#include "scan/heic.h"

#include <atomic>
#include <mutex>

namespace morvel::scan {
namespace {

// Written once under the mutex, then published; readers never lock.
std::mutex install_lock;
HeicDecoder installed;
std::atomic<const HeicDecoder*> slot{nullptr};

}  // namespace

bool install_heic_decoder(HeicDecoder decoder) {
  std::lock_guard lock(install_lock);
  if (slot.load(std::memory_order_acquire) != nullptr || !decoder) return false;
  installed = std::move(decoder);
  slot.store(&installed, std::memory_order_release);
  return true;
}

const HeicDecoder* heic_decoder() { return slot.load(std::memory_order_acquire); }

}  // namespace morvel::scan
