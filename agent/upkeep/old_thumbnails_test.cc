#include "agent/upkeep/old_thumbnails.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read(const fs::path& p) { return vault::read_whole_file(p.string()).value().value(); }
void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(OldThumbnailsTest, PlainThumbnailsAreSealedInPlaceAndNothingElseIsTouched) {
  testing::TempDir dir;
  vault::Key32 key{};
  key.fill(7);
  const fs::path cache = dir.path() / "cache";
  const std::string ab = "ab" + std::string(62, '1'), cd = "cd" + std::string(62, '2');
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5};
  const auto sealed_before = vault::seal_file(key, jpeg).value();
  write(cache / "ab" / (ab + "-360.jpg"), jpeg);
  write(cache / (cd + ".jpg"), jpeg);  // as an older version kept it
  write(cache / "cd" / (cd + "-720.jpg"), sealed_before);
  // Not the cache's own: a photo and a note someone put there, a file named
  // like a thumbnail in another hash's folder.
  const std::vector<fs::path> strangers = {cache / "notes.txt", cache / "photo.jpg", cache / "ab" / "holiday.jpg",
                                           cache / "cd" / (ab + "-360.jpg")};
  for (const auto& p : strangers) write(p, jpeg);

  auto sealed = seal_plain_thumbnails(cache, key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(*sealed, 2u);
  EXPECT_EQ(vault::open_sealed_file(key, read(cache / "ab" / (ab + "-360.jpg"))).value(), jpeg);
  EXPECT_EQ(vault::open_sealed_file(key, read(cache / (cd + ".jpg"))).value(), jpeg);
  EXPECT_EQ(read(cache / "cd" / (cd + "-720.jpg")), sealed_before);  // sealed already
  for (const auto& p : strangers) {
    EXPECT_EQ(read(p), jpeg) << p;
    EXPECT_NE(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
  }

  EXPECT_EQ(seal_plain_thumbnails(cache, key).value(), 0u);  // a second run finds nothing
  EXPECT_EQ(seal_plain_thumbnails(dir.path() / "missing", key).value(), 0u);
}

}  // namespace
}  // namespace morvel::agent
