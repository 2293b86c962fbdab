#include "platform/file_system.h"

#include <blkid.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string_view>

#include "core/bytes.h"
#include "core/paths.h"
#include "platform/mount_table.h"

namespace morvel::platform {
namespace {

// From the superblock on the device node; nothing when the node cannot be
// opened (an ordinary account may not read a disk) or holds no UUID.
std::optional<std::string> probed_uuid(const char* device) {
  const std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
      blkid_new_probe_from_filename(device), blkid_free_probe);
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe.get()) != 0 || blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 ||
      !value || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

// udev names a link after each file system's UUID, pointing at its device
// node; anyone may read them.
std::optional<std::string> linked_uuid(dev_t device) {
  DIR* links = ::opendir("/dev/disk/by-uuid");
  if (!links) return std::nullopt;
  std::optional<std::string> uuid;
  while (const dirent* entry = ::readdir(links)) {
    if (std::string_view(entry->d_name).starts_with('.')) continue;
    struct stat st {};
    if (::fstatat(::dirfd(links), entry->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      uuid = entry->d_name;
      break;
    }
  }
  ::closedir(links);
  return uuid;
}

// The block device that holds the file system of `path`, whose files show
// the device number `device`: that device itself, or, for a file system that
// numbers its files apart from its disk (btrfs), the disk that the mount
// holding `path` names as its source. Nothing for one on no disk (tmpfs, a
// share), or where the mount cannot be told.
std::optional<dev_t> disk_of(const std::filesystem::path& path, dev_t device) {
  if (char* node = blkid_devno_to_devname(device)) {
    std::free(node);
    return device;
  }
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  const auto table = read_whole_file("/proc/self/mountinfo");
  if (error || !table) return std::nullopt;
  // The mount holding it: the deepest whose point lies on its way, the
  // topmost of those at one place.
  std::optional<MountSource> holder;
  for (MountSource& mount : parse_mount_sources(*table)) {
    const std::filesystem::path point = mount.point;
    const auto [end, _] = std::mismatch(point.begin(), point.end(), real.begin(), real.end());
    if (end != point.end() || (holder && holder->point.size() > mount.point.size())) continue;
    holder = std::move(mount);
  }
  // Its point on another device: a mount hidden by another above it, or a
  // subvolume of its own beneath it.
  struct stat st {};
  if (!holder || ::stat(holder->point.c_str(), &st) != 0 || st.st_dev != device) return std::nullopt;
  if (!holder->source.starts_with('/') || ::stat(holder->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return std::nullopt;
  return st.st_rdev;
}

}  // namespace

std::optional<FileSystem> file_system_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileSystem fs{.device = static_cast<uint64_t>(st.st_dev), .uuid = std::nullopt};
  const std::optional<dev_t> disk = disk_of(path, st.st_dev);
  if (!disk) return fs;
  const std::unique_ptr<char, decltype(&std::free)> node(blkid_devno_to_devname(*disk), std::free);
  if (!node) return fs;
  fs.uuid = probed_uuid(node.get());
  if (!fs.uuid) fs.uuid = linked_uuid(*disk);
  return fs;
}

std::set<std::string> file_systems_within(const std::vector<std::string>& folders) {
  std::vector<std::filesystem::path> places;
  for (const std::string& folder : folders) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(folder, error);
    places.push_back(error ? std::filesystem::path(folder) : std::move(real));
  }
  const std::vector<std::filesystem::path> roots = places;
  if (const auto table = read_whole_file("/proc/self/mountinfo")) {
    for (const MountSource& mount : parse_mount_sources(*table)) {
      const std::filesystem::path point = mount.point;
      if (std::ranges::any_of(roots, [&](const auto& root) { return path_below(point, root).has_value(); }))
        places.push_back(point);
    }
  }
  std::set<std::string> uuids;
  for (const std::filesystem::path& place : places)
    if (auto fs = file_system_of(place); fs && fs->uuid) uuids.insert(*fs->uuid);
  return uuids;
}

}  // namespace morvel::platform
