#include "scan/thumbs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, size_t bytes, int age_seconds) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'x');
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(TrimThumbnailCache, DeletesOldestFirstDownToTheLimitAndZeroEmptiesIt) {
  testing::TempDir dir;
  fs::path cache = dir.path() / "cache";
  write_file(cache / "ab" / "old", 100, 300);
  write_file(cache / "cd" / "middle", 100, 200);
  write_file(cache / "new", 100, 100);
  fs::create_symlink(cache / "new", dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", cache / "link");

  EXPECT_EQ(*trim_thumbnail_cache(cache, 250), 1u);
  EXPECT_FALSE(fs::exists(cache / "ab" / "old"));
  EXPECT_TRUE(fs::exists(cache / "cd" / "middle"));

  EXPECT_EQ(*trim_thumbnail_cache(cache, 0), 2u);
  EXPECT_FALSE(fs::exists(cache / "new"));
  EXPECT_TRUE(fs::is_symlink(cache / "link"));  // links are not thumbnails
  EXPECT_EQ(*trim_thumbnail_cache(dir.path() / "missing", 0), 0u);
}

}  // namespace
}  // namespace morvel::scan
