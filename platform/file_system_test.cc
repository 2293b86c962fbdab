#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/ext4_image.h"
#include "platform/testing/file_access.h"

namespace morvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::format_btrfs_image;
using testing::format_ext4_image;
using testing::mount_image;
using testing::unmount;

std::optional<std::string> uuid_at(const fs::path& path) {
  auto fs = file_system_of(path);
  EXPECT_TRUE(fs) << path;
  return fs ? fs->uuid : std::nullopt;
}

// A UUID of this run's own: mkfs refuses one that a file system mounted
// elsewhere (by a test running beside this one) already has.
std::string fresh_uuid() {
  auto uuid = read_whole_file("/proc/sys/kernel/random/uuid");
  EXPECT_TRUE(uuid);
  return uuid ? uuid->substr(0, 36) : std::string();
}

class FileSystemUuidTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted) (void)unmount(slot);
  }
  // The card in the image mounted at the slot, as a card put in a reader.
  void insert(const std::string& card) {
    if (auto m = mount_image(dir.path() / card, slot); !m) GTEST_SKIP() << m.error().text();
    mounted = true;
  }
  void eject() {
    ASSERT_TRUE(unmount(slot));
    mounted = false;
  }

  morvel::testing::TempDir dir;
  fs::path slot = [this] {
    fs::create_directories(dir.path() / "slot");
    return dir.path() / "slot";
  }();
  bool mounted = false;
};

// A kind of card: how one is formatted, with a UUID of its own.
struct CardKind {
  const char* name;
  Result<void> (*format)(const fs::path& image, const std::string& uuid);
};
void PrintTo(const CardKind& kind, std::ostream* out) { *out << kind.name; }

// Cards taking turns in one slot, most often under one device number: each
// is told by its own UUID, wherever the path lies on it, and one formatted
// again is another. On btrfs a path's device number names no device node.
class CardsTest : public FileSystemUuidTest, public ::testing::WithParamInterface<CardKind> {};

TEST_P(CardsTest, CardsTakingTurnsInOneSlotAreToldApart) {
  const auto format = GetParam().format;
  const std::string card_a = fresh_uuid();
  const std::string card_b = fresh_uuid();
  for (const auto& [image, uuid] : {std::pair{"a.img", card_a}, std::pair{"b.img", card_b}}) {
    const auto formatted = format(dir.path() / image, uuid);
    ASSERT_TRUE(formatted) << formatted.error().text();
  }

  insert("a.img");
  if (IsSkipped()) return;
  fs::create_directories(slot / "DCIM");
  EXPECT_EQ(uuid_at(slot), card_a);
  EXPECT_EQ(uuid_at(slot / "DCIM"), card_a);
  eject();

  insert("b.img");
  EXPECT_EQ(uuid_at(slot), card_b);
  eject();

  const auto reformatted = format(dir.path() / "a.img", "");
  ASSERT_TRUE(reformatted) << reformatted.error().text();
  insert("a.img");
  const auto formatted = uuid_at(slot);
  ASSERT_TRUE(formatted);
  EXPECT_NE(*formatted, card_a);
  EXPECT_NE(*formatted, card_b);
}

// What a walk of a folder meets: the file system of a card mounted inside
// it, not of one mounted beside it.
TEST_P(CardsTest, ACardMountedInsideAFolderIsAmongItsFileSystems) {
  const std::string card = fresh_uuid();
  const auto formatted = GetParam().format(dir.path() / "a.img", card);
  ASSERT_TRUE(formatted) << formatted.error().text();
  insert("a.img");
  if (IsSkipped()) return;
  fs::create_directories(dir.path() / "beside");
  EXPECT_TRUE(file_systems_within({dir.path().string()}).contains(card));
  EXPECT_TRUE(file_systems_within({slot.string()}).contains(card)) << "the folder is the card's mount point";
  EXPECT_FALSE(file_systems_within({(dir.path() / "beside").string()}).contains(card));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardsTest,
                         ::testing::Values(CardKind{"ext4", format_ext4_image}, CardKind{"btrfs", format_btrfs_image}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSystemUuidTest, AFileSystemWithoutAUuidOrAPathThatIsNotThereHasNone) {
  if (auto m = testing::mount_tmpfs(slot); !m) GTEST_SKIP() << m.error().text();
  mounted = true;
  const auto tmpfs = file_system_of(slot);
  ASSERT_TRUE(tmpfs);
  EXPECT_EQ(tmpfs->uuid, std::nullopt);
  EXPECT_FALSE(file_system_of(dir.path() / "missing"));
}

}  // namespace
}  // namespace morvel::platform
