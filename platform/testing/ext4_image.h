// A small ext4 file system of its own for tests that need what a fresh
// disk does: it gives a deleted file's inode to the next file made at once
// (the lowest free one), where a long-used file system may hand out others
// first; and, like a camera card, a UUID of its own that formatting it
// again changes. Made in an image file and mounted through a loop device,
// so it needs root; a test skips where that is refused. A btrfs one stands
// for a file system whose files show a device number of no device node.
//
//   if (auto m = mount_ext4_image(dir / "disk.img", folder); !m) GTEST_SKIP() << m.error().text();
//   ... ; (void)unmount(folder);   // platform/testing/file_access.h
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/testing/run_tool.h"

namespace morvel::platform::testing {

// Formats the image (made when missing) as a new, empty file system: with
// this UUID when one is given, else a random one.
inline Result<void> format_ext4_image(const std::filesystem::path& image, const std::string& uuid = {}) {
  MORVEL_TRY_VOID(morvel::testing::run_tool({"/usr/bin/truncate", "-s", "32M", image.string()}));
  if (uuid.empty()) return morvel::testing::run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
  return morvel::testing::run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-U", uuid, image.string()});
}

// The same as btrfs.
inline Result<void> format_btrfs_image(const std::filesystem::path& image, const std::string& uuid = {}) {
  MORVEL_TRY_VOID(morvel::testing::run_tool({"/usr/bin/truncate", "-s", "128M", image.string()}));
  if (uuid.empty()) return morvel::testing::run_tool({"/usr/sbin/mkfs.btrfs", "-q", "-f", image.string()});
  return morvel::testing::run_tool({"/usr/sbin/mkfs.btrfs", "-q", "-f", "-U", uuid, image.string()});
}

// Mounts the file system in the image at `where`, as a drive plugged in.
inline Result<void> mount_image(const std::filesystem::path& image, const std::filesystem::path& where) {
  return morvel::testing::run_tool({"/usr/bin/mount", "-o", "loop", image.string(), where.string()});
}

inline Result<void> mount_ext4_image(const std::filesystem::path& image, const std::filesystem::path& where) {
  MORVEL_TRY_VOID(format_ext4_image(image));
  return mount_image(image, where);
}

}  // namespace morvel::platform::testing
