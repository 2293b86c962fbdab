#include "scan/file_identity.h"

#include "platform/file_system.h"

namespace morvel::scan {

const std::optional<std::string>& FileSystemIds::uuid(int64_t device, const std::filesystem::path& path) {
  if (auto known = by_device_.find(device); known != by_device_.end()) return known->second;
  static const std::optional<std::string> kUnknown;
  auto fs = platform::file_system_of(path);
  if (!fs) return kUnknown;
  auto [at, added] = by_device_.try_emplace(static_cast<int64_t>(fs->device), fs->uuid);
  return at->first == device ? at->second : kUnknown;
}

}  // namespace morvel::scan
