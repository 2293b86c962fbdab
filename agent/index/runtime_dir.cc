#include "agent/index/runtime_dir.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/runtime_library.h"

namespace morvel::agent {
namespace {

std::mutex set_lock;
std::filesystem::path stored;
std::atomic<const std::filesystem::path*> slot{nullptr};

}  // namespace

bool runtime_library_in(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / platform::kRuntimeLibraryName, ec);
}

std::filesystem::path choose_runtime_dir(const std::optional<std::filesystem::path>& executable,
                                         const std::filesystem::path& models) {
  if (executable) {
    auto beside = executable->parent_path() / "runtime";
    if (runtime_library_in(beside)) return beside;
  }
  return models / "runtime";
}

bool set_runtime_dir(std::filesystem::path dir) {
  std::lock_guard lock(set_lock);
  if (slot.load(std::memory_order_acquire) != nullptr) return false;
  stored = std::move(dir);
  slot.store(&stored, std::memory_order_release);
  return true;
}

const std::filesystem::path* runtime_dir() { return slot.load(std::memory_order_acquire); }

}  // namespace morvel::agent
