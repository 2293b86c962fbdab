// Two library folders, "lib" and "side", in a real index with the real
// watcher, for tests that follow the person's tags and memories through
// what happens to the files: the ways to look a photo up, to put photos in
// a memory and read its order back, to lock folders and mount file systems
// (undone after the test), and the test images, each of its own size.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "agent/index/cycle_fixture.h"
#include "core/paths.h"
#include "db/collections.h"
#include "db/folders.h"
#include "db/tags.h"
#include "platform/testing/ext4_image.h"
#include "platform/testing/file_access.h"
#include "scan/testing/images.h"

namespace morvel::agent {

// How a cycle learns of the changes: by walking every folder, as when the
// agent starts after they were made, or from the watcher's paths, as while
// it runs.
enum class CycleMode { Walk, Watcher };
inline void PrintTo(CycleMode mode, std::ostream* out) {
  *out << (mode == CycleMode::Walk ? "by a walk" : "by the watcher");
}
inline const char* test_name_suffix(CycleMode mode) { return mode == CycleMode::Walk ? "ByAWalk" : "ByTheWatcher"; }

// Writes test image `k` to `file`: `48 + 8k` pixels wide, so the width a
// photo was indexed with tells which image it holds.
inline void make_test_image(int k, const std::filesystem::path& file) {
  const std::string size = std::to_string(48 + 8 * k) + "x" + std::to_string(36 + 6 * k);
  const std::string colour = "rgb(" + std::to_string(30 * k % 256) + ",90," + std::to_string(200 - 20 * k) + ")";
  scan::testing::magick({"-size", size, "xc:" + colour, file.string()});
}
inline int test_image_of_width(int64_t width) { return static_cast<int>((width - 48) / 8); }

class LibraryCycleFixture : public CycleFixture {
 public:
  using CycleFixture::config;
  using CycleFixture::conn;
  using CycleFixture::control;
  using CycleFixture::count;
  using CycleFixture::dir;
  using CycleFixture::exec;
  using CycleFixture::log;

 protected:
  void SetUp() override {
    CycleFixture::SetUp();
    std::filesystem::create_directories(lib);
    std::filesystem::create_directories(side);
    ASSERT_TRUE(db::add_folder(conn, lib));
    ASSERT_TRUE(db::add_folder(conn, side));
  }
  void TearDown() override {
    for (const std::filesystem::path& p : locked)
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    for (const std::filesystem::path& p : mounted) (void)platform::testing::unmount(p);
  }

 public:
  void run_cycle(bool walk_all) {
    auto ran = cycle(walk_all);
    ASSERT_TRUE(ran) << ran.error().text();
  }
  // A cycle of that kind; the watcher's once every event so far has reached
  // its set: events of one watcher come in order, so a marker file written
  // now into `side`, a watched folder, is reported last.
  void run_cycle_after_events(CycleMode mode) {
    if (mode == CycleMode::Watcher) {
      const std::filesystem::path marker = side / ("marker-" + std::to_string(markers++) + ".txt");
      std::ofstream(marker) << "x";
      wait_for_change(marker);
    }
    run_cycle(mode == CycleMode::Walk);
  }

  // The photo's id, -1 when none is listed there.
  int64_t id_at(const std::filesystem::path& path) {
    const std::vector<db::SqlValue> params{path.lexically_normal().string()};
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", params)->value_or(-1);
  }
  // Its tags' names, joined with ",".
  std::string tags_of(int64_t id) {
    const auto tags = db::tags_of_photo(conn, id);
    EXPECT_TRUE(tags) << tags.error().text();
    std::string out;
    for (const db::PhotoTag& t : tags.value_or(std::vector<db::PhotoTag>{})) out += (out.empty() ? "" : ",") + t.name;
    return out;
  }
  // A path as rows show it: relative to the library folder, "../side/..."
  // in the other.
  std::string shown(const std::string& path) const {
    if (auto relative = path_below(path, lib)) return relative->string();
    if (auto beside = path_below(path, dir.path())) return "../" + beside->string();
    return path;
  }

  // Puts the photos in a new memory, in this order, as the person's own
  // order; none, no memory.
  void remember(const std::vector<int64_t>& members) {
    if (members.empty()) return;
    auto made = db::create_collection(conn, "Trip", 0);
    ASSERT_TRUE(made);
    memory = *made;
    ASSERT_TRUE(db::add_to_collection(conn, memory, members, 0));
    ASSERT_TRUE(db::set_collection_order(conn, memory, db::CollectionSort::Own));
    ASSERT_TRUE(db::write_collection_positions(conn, memory, members));
  }
  // The memory's photos in its order.
  std::vector<int64_t> memory_ids() {
    if (memory == 0) return {};
    const auto ids = db::collection_order_ids(conn, memory, db::CollectionSort::Own);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids.value_or(std::vector<int64_t>{});
  }
  // The test images of the memory's photos, in its order.
  std::vector<int> memory_images() {
    std::vector<int> out;
    for (int64_t id : memory_ids())
      out.push_back(test_image_of_width(count("SELECT width FROM photo WHERE id = " + std::to_string(id))));
    return out;
  }

  void lock(const std::filesystem::path& folder) {
    std::filesystem::permissions(folder, std::filesystem::perms::none);
    locked.push_back(folder);
  }
  void unlock(const std::filesystem::path& folder) {
    using std::filesystem::perms;
    std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                             perms::others_read | perms::others_exec);
    std::erase(locked, folder);
  }

  // A file system of its own at `folder`; the test skips where mounting is
  // refused.
  void mount_ext4_at(const std::filesystem::path& folder) {
    if (auto m = platform::testing::mount_ext4_image(dir.path() / "disk.img", folder); !m)
      GTEST_SKIP() << m.error().text();
    mounted.push_back(folder);
  }
  void mount_tmpfs_at(const std::filesystem::path& folder) {
    if (auto m = platform::testing::mount_tmpfs(folder); !m) GTEST_SKIP() << m.error().text();
    mounted.push_back(folder);
  }

  // A card of its own: an ext4 file system in the image file named `card`
  // with a UUID of its own, made when first put in. Put in at `where`
  // (made when missing), on top of whatever is mounted above it.
  void insert_card(const std::string& card, const std::filesystem::path& where) {
    if (!std::filesystem::exists(card_image(card))) format_card(card);
    std::filesystem::create_directories(where);
    if (auto m = platform::testing::mount_image(card_image(card), where); !m) GTEST_SKIP() << m.error().text();
    mounted.insert(mounted.begin(), where);
  }
  void eject_card(const std::filesystem::path& where) {
    ASSERT_TRUE(platform::testing::unmount(where));
    std::erase(mounted, where);
  }
  // Formats the card again: a new, empty file system with a new UUID.
  void format_card(const std::string& card) {
    if (auto f = card_format(card_image(card), {}); !f) GTEST_SKIP() << f.error().text();
  }
  // How a card is formatted: ext4 unless a test says otherwise.
  Result<void> (*card_format)(const std::filesystem::path&, const std::string&) = platform::testing::format_ext4_image;
  std::filesystem::path card_image(const std::string& card) const { return dir.path() / (card + ".img"); }

  std::filesystem::path lib = dir.path() / "lib";
  std::filesystem::path side = dir.path() / "side";  // another library folder, where the markers go
  int64_t memory = 0;
  int markers = 0;
  // Unmounted in this order after the test; the locked opened again first.
  std::vector<std::filesystem::path> mounted, locked;
};

}  // namespace morvel::agent
