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

std::optional<std::string> PassFileSystems::uuid(int64_t device, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return ids_.uuid(device, path);
}

void PassFileSystems::forget() {
  std::lock_guard lock(mutex_);
  ids_ = {};
}

bool is_recorded_file(const FileFacts& opened, const std::optional<std::string>& opened_uuid,
                      const RecordedFile& recorded) {
  // As the walk matches rows: by UUID where both are known, else by
  // device. A drive that keeps none may take a card's row by its name, and
  // the row keeps the card's UUID.
  const bool same_file_system = recorded.fs_uuid && opened_uuid ? *opened_uuid == *recorded.fs_uuid
                                                                : !recorded.dev || *recorded.dev == opened.dev;
  const bool same_inode = !recorded.ino || *recorded.ino == opened.ino;
  const bool same_birth = !recorded.born_ns || !opened.born_ns || *recorded.born_ns == *opened.born_ns;
  return same_file_system && same_inode && same_birth;
}

Result<void> expect_recorded_file(const FileFacts& opened, const RecordedFile& recorded,
                                  PassFileSystems& file_systems) {
  std::optional<std::string> uuid;
  if (recorded.fs_uuid) uuid = file_systems.uuid(opened.dev, opened.path);
  if (!is_recorded_file(opened, uuid, recorded)) return fail(std::string(kNotTheRecordedFile));
  return {};
}

}  // namespace morvel::scan
