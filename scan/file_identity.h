// What tells a photo's file for the one the index recorded: the file system
// it lies on, known by its UUID where it keeps one, looked up once per
// device.
//
//   FileSystemIds ids;
//   const std::optional<std::string>& uuid = ids.uuid(facts.dev, facts.path);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace morvel::scan {

// The UUIDs of the file systems files lie on, by device number: a lookup
// reads the device's first blocks. Not safe on several threads at once.
class FileSystemIds {
 public:
  // The UUID of the file system that holds `path`, whose files show device
  // number `device`; nothing where it keeps none or it cannot be read. Kept
  // only for the device the lookup met: a file gone since it was listed
  // tells nothing of its device.
  const std::optional<std::string>& uuid(int64_t device, const std::filesystem::path& path);

 private:
  std::map<int64_t, std::optional<std::string>> by_device_;
};

}  // namespace morvel::scan
