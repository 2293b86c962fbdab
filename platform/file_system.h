// Which file system a path lies on, where the device number cannot tell:
// two cards taking turns in one reader get the same number, and a card
// formatted again is another file system under the same number. A file
// system's UUID tells them apart, and stays its own across mounts, wherever
// it is mounted. On Linux it is read from the block device that holds the
// file system (its superblock, through libblkid), or, where that device
// cannot be read by this account, from udev's /dev/disk/by-uuid names; for
// a file system whose files show a device number of no device node
// (btrfs), that device is the one its mount names as its source; on
// macOS it is the volume's UUID (getattrlist, ATTR_VOL_UUID). File systems
// that keep none (tmpfs, network shares, most FUSE mounts) have none here.
//
//   if (auto fs = file_system_of("/media/card/DCIM"); fs && fs->uuid) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvel::platform {

// The file system that holds a path now.
struct FileSystem {
  uint64_t device = 0;              // its device number, as stat gives it
  std::optional<std::string> uuid;  // nothing where it keeps none, or it cannot be read
};

// The file system of `path` (followed when it is a link); nothing when
// `path` cannot be looked up. Reads the device's first blocks: callers ask
// once per walk and device, not once per file.
std::optional<FileSystem> file_system_of(const std::filesystem::path& path);

// The UUIDs of the file systems that hold one of `folders` (links
// followed) or are mounted at or below one of them: those a walk of the
// folders meets. Reads the device of each.
std::set<std::string> file_systems_within(const std::vector<std::string>& folders);

}  // namespace morvel::platform
