// A small ext4 file system of its own for tests that need what a fresh
// disk does: it gives a deleted file's inode to the next file made at once
// (the lowest free one), where a long-used file system may hand out others
// first. Made in an image file and mounted through a loop device, so it
// needs root; a test skips where that is refused.
//
//   if (auto m = mount_ext4_image(dir / "disk.img", folder); !m) GTEST_SKIP() << m.error().text();
//   ... ; (void)unmount(folder);   // platform/testing/file_access.h
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/testing/run_tool.h"

namespace morvel::platform::testing {

inline Result<void> mount_ext4_image(const std::filesystem::path& image, const std::filesystem::path& where) {
  MORVEL_TRY_VOID(morvel::testing::run_tool({"/usr/bin/truncate", "-s", "32M", image.string()}));
  MORVEL_TRY_VOID(morvel::testing::run_tool({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()}));
  return morvel::testing::run_tool({"/usr/bin/mount", "-o", "loop", image.string(), where.string()});
}

}  // namespace morvel::platform::testing
