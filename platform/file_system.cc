#include "platform/file_system.h"

#include <blkid.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string_view>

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

}  // namespace

std::optional<FileSystem> file_system_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileSystem fs{.device = static_cast<uint64_t>(st.st_dev)};
  // A file system without a device of its own (tmpfs, a network share) has
  // a number no device node carries.
  const std::unique_ptr<char, decltype(&std::free)> node(blkid_devno_to_devname(st.st_dev), std::free);
  if (!node) return fs;
  fs.uuid = probed_uuid(node.get());
  if (!fs.uuid) fs.uuid = linked_uuid(st.st_dev);
  return fs;
}

}  // namespace morvel::platform
