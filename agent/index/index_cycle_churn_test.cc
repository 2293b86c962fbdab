// The person's own data (tags, and places in a memory) through file-system
// churn: each row changes a real library folder of ImageMagick photos, then
// runs real indexing cycles (the walk or the watcher's changes, and the
// index pass) and checks every photo: its content (each test image has its
// own size), its tags, its place in the memory, that it was indexed, and
// that nothing else is listed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "agent/index/library_cycle_fixture.h"
#include "agent/index/index_cycle.h"
#include "db/folders.h"
#include "db/rows.h"
#include "db/tags.h"
#include "platform/testing/file_access.h"
#include "scan/index.h"
#include "scan/library_walk.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class ChurnTest;

using Mode = CycleMode;

struct Want {
  std::string path;  // relative to the library folder
  int image;         // the test image whose content it holds
  std::string tag;   // the person's tag on it; empty for none
  bool operator==(const Want&) const = default;
};

struct Row {
  std::string name;
  std::vector<std::pair<std::string, int>> initial;  // files before the first cycle, each tagged "pic<image>"
  std::function<void(ChurnTest&)> act;       // what the row changes after the first cycle
  bool held_to_permission_bits = false;      // the cycle after `act` runs as an ordinary user would
  std::function<void(ChurnTest&)> afterwards;  // before the cycle that follows
  std::vector<Want> want;
  std::vector<int> memory;  // the images of the memory's photos, in its order
  std::function<void(ChurnTest&)> setup;    // before the initial files
  std::function<void(ChurnTest&)> check;    // more to check at the end
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ChurnTest : public LibraryCycleFixture, public ::testing::WithParamInterface<std::tuple<Row, Mode>> {
 public:
  const Row& row() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }

  // The test image `k`, made once: each has a size of its own.
  fs::path image(int k) {
    const fs::path made = images.path() / (std::to_string(k) + ".jpg");
    if (!fs::exists(made)) make_test_image(k, made);
    return made;
  }

  // A new file (a new inode) with the image's content.
  void put(const std::string& relative, int k) {
    fs::create_directories((lib / relative).parent_path());
    fs::copy_file(image(k), lib / relative, fs::copy_options::overwrite_existing);
  }
  // The image's content written into the file already at that path.
  void overwrite(const std::string& relative, int k) {
    std::ifstream in(image(k), std::ios::binary);
    std::ofstream(lib / relative, std::ios::binary | std::ios::trunc) << in.rdbuf();
  }
  int64_t id_of(const std::string& relative) { return id_at(lib / relative); }

  // The row's kind of cycle, once the watcher has every event so far.
  void cycle_by_mode() { run_cycle_after_events(mode()); }

  // The folder's walk alone, without the passes of a cycle.
  void walk_only() {
    const auto folders = *db::list_folders(conn);
    for (const db::FolderRow& folder : folders)
      if (auto walk = scan::walk_library_folder(conn, folder, folders)) scan::finish_folder_walk(conn, *walk);
  }

  void tag_and_remember() {
    std::vector<int64_t> members;
    for (const auto& [relative, k] : row().initial) {
      const int64_t id = id_of(relative);
      if (id == -1) continue;
      ASSERT_TRUE(db::tag_photo(conn, id, "pic" + std::to_string(k)));
      members.push_back(id);
    }
    remember(members);
  }

  // Every photo listed: where, what content, which tag; all of them indexed
  // and none with a recorded failure.
  std::vector<Want> listed() {
    auto stmt = conn.prepare("SELECT id, path, width, indexed_at IS NOT NULL FROM photo ORDER BY path");
    std::vector<Want> out;
    auto read = db::for_each_row(*stmt, [&](const db::Row& r) -> Result<void> {
      MORVEL_TRY(int64_t id, r.int64(0));
      MORVEL_TRY(std::string path, r.text(1));
      MORVEL_TRY(std::optional<int64_t> width, r.opt_int64(2));
      MORVEL_TRY(int64_t indexed, r.int64(3));
      EXPECT_TRUE(indexed) << path << " was not indexed";
      out.push_back({shown(path), width ? test_image_of_width(*width) : -1, tags_of(id)});
      return {};
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }
  // How many photos the library folder at `relative` holds.
  int64_t photos_filed_under(const std::string& relative) {
    return count("SELECT count(*) FROM photo p JOIN folder f ON f.id = p.folder_id WHERE f.path = '" +
                 (lib / relative).string() + "'");
  }

  morvel::testing::TempDir images;
};

TEST_P(ChurnTest, ThePersonsDataStaysWithItsPhotos) {
  if (row().setup) {
    row().setup(*this);
    if (HasFatalFailure() || IsSkipped()) return;
  }
  for (const auto& [relative, k] : row().initial) put(relative, k);
  run_cycle(true);
  tag_and_remember();

  row().act(*this);
  {
    std::optional<platform::testing::PermissionBitsApply> held;
    if (row().held_to_permission_bits) {
      held.emplace();
      ASSERT_TRUE(held->applied() || ::geteuid() != 0) << "root could not be held to permission bits";
    }
    cycle_by_mode();
  }
  if (row().afterwards) row().afterwards(*this);
  cycle_by_mode();

  EXPECT_EQ(listed(), row().want);
  EXPECT_EQ(memory_images(), row().memory);
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
  if (row().check) row().check(*this);
}

// Removes a library folder as the request and the removal job do: marks it,
// then deletes the photos still filed under it.
void remove_library_folder(ChurnTest& t, const fs::path& folder) {
  const int64_t id = *t.conn.query_int64("SELECT id FROM folder WHERE path = ?1",
                                         std::vector<db::SqlValue>{folder.string()}).value();
  ASSERT_TRUE(db::remove_folder(t.conn, id));
  t.exec("DELETE FROM photo WHERE folder_id = " + std::to_string(id));
  t.exec("DELETE FROM folder WHERE id = " + std::to_string(id));
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Many photos in one folder, more than two of the walk's batches, each
// holding one of five test images.
constexpr int kMany = 1100;
std::string many_name(int i) {
  std::string n = std::to_string(i);
  return "many/f" + std::string(4 - n.size(), '0') + n + ".jpg";
}
std::vector<std::pair<std::string, int>> many_initial() {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < kMany; ++i) out.emplace_back(many_name(i), i % 5);
  return out;
}
// After the first is deleted and every other renamed onto the name before it.
std::vector<Want> many_shifted() {
  std::vector<Want> out;
  for (int i = 1; i < kMany; ++i) out.push_back({many_name(i - 1), i % 5, "pic" + std::to_string(i % 5)});
  return out;
}
std::vector<int> many_shifted_memory() {
  std::vector<int> out;
  for (int i = 1; i < kMany; ++i) out.push_back(i % 5);
  return out;
}

// A folder nested this many levels deep below "top".
std::string deep(std::string_view top) {
  std::string out(top);
  for (int i = 0; i < 40; ++i) out += "/n";
  return out;
}

const std::vector<Row> kRows = {
    {.name = "NewPhotosOnTheInodesOfDeletedOnes",
     .initial = {{"a.jpg", 0}, {"b.jpg", 1}},
     .act = [](ChurnTest& t) {
       // Deleted, and new photos made a moment later on the inodes they
       // freed, as a file system gives them to the next files made; the
       // library folder is a fresh ext4 of its own, which does so at once.
       const std::set<ino_t> freed = {inode_of(t.lib / "a.jpg"), inode_of(t.lib / "b.jpg")};
       fs::remove(t.lib / "a.jpg");
       fs::remove(t.lib / "b.jpg");
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       t.put("c.jpg", 2);
       t.put("d.jpg", 3);
       EXPECT_EQ((std::set{inode_of(t.lib / "c.jpg"), inode_of(t.lib / "d.jpg")}), freed);
     },
     .want = {{"c.jpg", 2, ""}, {"d.jpg", 3, ""}},
     .memory = {},
     .setup = [](ChurnTest& t) { t.mount_ext4_at(t.lib); }},
    {.name = "RenamesOntoTheNamesOfOtherPhotos",
     .initial = {{"p1.jpg", 0}, {"p2.jpg", 1}, {"p3.jpg", 2}, {"p4.jpg", 3}, {"p5.jpg", 4}, {"p6.jpg", 5}},
     .act = [](ChurnTest& t) {
       fs::remove(t.lib / "p2.jpg");
       for (int i = 3; i <= 6; ++i)
         fs::rename(t.lib / ("p" + std::to_string(i) + ".jpg"), t.lib / ("p" + std::to_string(i - 1) + ".jpg"));
     },
     .want = {{"p1.jpg", 0, "pic0"}, {"p2.jpg", 2, "pic2"}, {"p3.jpg", 3, "pic3"}, {"p4.jpg", 4, "pic4"},
              {"p5.jpg", 5, "pic5"}},
     .memory = {0, 2, 3, 4, 5}},
    {.name = "AMoveOverAnotherPhoto",
     .initial = {{"drop.jpg", 0}, {"keep.jpg", 1}},
     .act = [](ChurnTest& t) {
       fs::rename(t.lib / "keep.jpg", t.lib / "drop.jpg");
     },
     .want = {{"drop.jpg", 1, "pic1"}},
     .memory = {1}},
    {.name = "APhotoRenamedBeforeTheIndexPassReachedIt",
     .initial = {{"a.jpg", 0}},
     .act = [](ChurnTest& t) {
       t.put("new.jpg", 1);
       t.walk_only();
       fs::rename(t.lib / "new.jpg", t.lib / "renamed.jpg");
       auto ran = scan::run_index_pass(t.conn, t.config.cache, nullptr, t.control);
       EXPECT_TRUE(ran) << ran.error().text();
       EXPECT_EQ(t.count("SELECT count(*) FROM scan_error"), 0) << "that the file went is no failure of the photo";
     },
     .want = {{"a.jpg", 0, "pic0"}, {"renamed.jpg", 1, ""}},
     .memory = {0}},
    {.name = "AFailedPhotoMoved",
     .initial = {{"a.jpg", 0}},
     .act = [](ChurnTest& t) {
       // As a pass that tried the old path while the file was on its way left it.
       const std::string id = std::to_string(t.id_of("a.jpg"));
       t.exec("UPDATE photo SET indexed_at = NULL WHERE id = " + id);
       t.exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (" + id +
              ", 'index', 'opening a.jpg: No such file or directory', 1)");
       fs::rename(t.lib / "a.jpg", t.lib / "b.jpg");
     },
     .want = {{"b.jpg", 0, "pic0"}},
     .memory = {0}},
    {.name = "ASubfolderUnreadableForAMoment",
     .initial = {{"a.jpg", 0}, {"sub/b.jpg", 1}, {"sub/deeper/c.jpg", 2}},
     .act = [](ChurnTest& t) {
       t.lock(t.lib / "sub");
     },
     .held_to_permission_bits = true,
     .afterwards = [](ChurnTest& t) { t.unlock(t.lib / "sub"); },
     .want = {{"a.jpg", 0, "pic0"}, {"sub/b.jpg", 1, "pic1"}, {"sub/deeper/c.jpg", 2, "pic2"}},
     .memory = {0, 1, 2}},
    {.name = "TheLibraryFolderUnreadableForAMoment",
     .initial = {{"a.jpg", 0}, {"sub/b.jpg", 1}},
     .act = [](ChurnTest& t) {
       t.lock(t.lib);
     },
     .held_to_permission_bits = true,
     .afterwards = [](ChurnTest& t) { t.unlock(t.lib); },
     .want = {{"a.jpg", 0, "pic0"}, {"sub/b.jpg", 1, "pic1"}},
     .memory = {0, 1}},
    {.name = "ADriveUnmountedAndBack",
     .initial = {{"a.jpg", 0}, {"sub/b.jpg", 1}},
     .act = [](ChurnTest& t) {
       EXPECT_TRUE(platform::testing::unmount(t.lib));
       std::erase(t.mounted, t.lib);
     },
     .afterwards = [](ChurnTest& t) {
       // Plugged in again: the new photo on it is found, the old keep theirs.
       ASSERT_TRUE(platform::testing::bind_mount(t.dir.path() / "drive", t.lib));
       t.mounted.insert(t.mounted.begin(), t.lib);
       fs::copy_file(t.image(2), t.lib / "c.jpg");
     },
     .want = {{"a.jpg", 0, "pic0"}, {"c.jpg", 2, ""}, {"sub/b.jpg", 1, "pic1"}},
     .memory = {0, 1},
     .setup = [](ChurnTest& t) {
       // The drive: a file system of its own, shown at the library folder.
       const fs::path drive = t.dir.path() / "drive";
       fs::create_directories(drive);
       if (auto m = platform::testing::mount_tmpfs(drive); !m) GTEST_SKIP() << m.error().text();
       t.mounted.push_back(drive);
       ASSERT_TRUE(platform::testing::bind_mount(drive, t.lib));
       t.mounted.insert(t.mounted.begin(), t.lib);
     },
     .check = [](ChurnTest& t) {
       EXPECT_EQ(t.log.with_message("library folder is not reachable, keeping its photos until it is back").size(), 1u);
     }},
    {.name = "AnOuterLibraryFolderRemoved",
     .initial = {{"a.jpg", 0}, {"inner/b.jpg", 1}, {"inner/deeper/c.jpg", 2}},
     .act = [](ChurnTest& t) {
       remove_library_folder(t, t.lib);
     },
     .want = {{"inner/b.jpg", 1, "pic1"}, {"inner/deeper/c.jpg", 2, "pic2"}},
     .memory = {1, 2},
     .setup = [](ChurnTest& t) {
       fs::create_directories(t.lib / "inner");
       ASSERT_TRUE(db::add_folder(t.conn, t.lib / "inner"));
     },
     .check = [](ChurnTest& t) {
       const auto walked = t.log.with_message("walked");
       ASSERT_FALSE(walked.empty());
       EXPECT_EQ(walked[0].field("path"), t.lib.string());
       EXPECT_EQ(walked[0].field("report"),
                 R"({"added":1,"unchanged":0,"modified":0,"moved":0,"removed":0,"placeholders":0,"unreadable":0})")
           << "the outer folder's walk leaves the inner folder's photos to it";
     }},
    {.name = "AnInnerLibraryFolderAddedToAnIndexedOne",
     .initial = {{"a.jpg", 0}, {"inner/b.jpg", 1}, {"inner/deeper/c.jpg", 2}},
     .act = [](ChurnTest& t) { ASSERT_TRUE(db::add_folder(t.conn, t.lib / "inner")); },
     .want = {{"a.jpg", 0, "pic0"}, {"inner/b.jpg", 1, "pic1"}, {"inner/deeper/c.jpg", 2, "pic2"}},
     .memory = {0, 1, 2},
     .check = [](ChurnTest& t) {
       EXPECT_EQ(t.photos_filed_under("inner"), 2)
           << "the inner folder holds the photos inside it";
     }},
    {.name = "AnInnerLibraryFolderRemoved",
     .initial = {{"a.jpg", 0}, {"inner/b.jpg", 1}},
     .act = [](ChurnTest& t) {
       remove_library_folder(t, t.lib / "inner");
     },
     .want = {{"a.jpg", 0, "pic0"}, {"inner/b.jpg", 1, "pic1"}},
     .memory = {0, 1},
     .setup = [](ChurnTest& t) {
       fs::create_directories(t.lib / "inner");
       ASSERT_TRUE(db::add_folder(t.conn, t.lib / "inner"));
     }},
    {.name = "NamesThatAreNotUtf8",
     .initial = {{"ok.jpg", 0}, {"caf\xE9.jpg", 1}, {"caf\xE8.jpg", 2}, {"d\xFF/e.jpg", 3}},
     .act = [](ChurnTest& t) {
       t.put("caf\xE7.jpg", 4);
     },
     .want = {{"ok.jpg", 0, "pic0"}},
     .memory = {0},
     .check = [](ChurnTest& t) {
       const auto skipped = t.log.with_message("skipping a name that is not valid UTF-8");
       ASSERT_FALSE(skipped.empty());
       EXPECT_EQ(skipped[0].field("path").find('\xFF'), std::string::npos) << "logged as text";
     }},
    {.name = "ASwapAndACycleOfRenames",
     .initial = {{"a.jpg", 0}, {"b.jpg", 1}, {"c.jpg", 2}, {"x.jpg", 3}, {"y.jpg", 4}},
     .act = [](ChurnTest& t) {
       // c -> tmp, b -> c, a -> b, tmp -> a; and x and y swapped.
       const auto move = [&](const char* from, const char* to) { fs::rename(t.lib / from, t.lib / to); };
       move("c.jpg", "tmp.jpg"), move("b.jpg", "c.jpg"), move("a.jpg", "b.jpg"), move("tmp.jpg", "a.jpg");
       move("x.jpg", "tmp.jpg"), move("y.jpg", "x.jpg"), move("tmp.jpg", "y.jpg");
     },
     .want = {{"a.jpg", 2, "pic2"}, {"b.jpg", 0, "pic0"}, {"c.jpg", 1, "pic1"}, {"x.jpg", 4, "pic4"},
              {"y.jpg", 3, "pic3"}},
     .memory = {0, 1, 2, 3, 4}},
    {.name = "ASwapAcrossLibraryFolders",
     .initial = {{"a.jpg", 0}, {"../side/b.jpg", 1}},
     .act = [](ChurnTest& t) {
       fs::rename(t.lib / "a.jpg", t.dir.path() / "tmp.jpg");
       fs::rename(t.side / "b.jpg", t.lib / "a.jpg");
       fs::rename(t.dir.path() / "tmp.jpg", t.side / "b.jpg");
     },
     .want = {{"a.jpg", 1, "pic1"}, {"../side/b.jpg", 0, "pic0"}},
     .memory = {0, 1}},
    {.name = "PhotosReplacedByALinkAFifoAndAFolder",
     .initial = {{"a.jpg", 0}, {"b.jpg", 1}, {"c.jpg", 2}, {"d.jpg", 3}},
     .act = [](ChurnTest& t) {
       fs::remove(t.lib / "a.jpg");
       fs::create_symlink("b.jpg", t.lib / "a.jpg");
       fs::remove(t.lib / "c.jpg");
       ASSERT_EQ(::mkfifo((t.lib / "c.jpg").c_str(), 0600), 0);
       fs::remove(t.lib / "d.jpg");
       t.put("d.jpg/e.jpg", 4);
       // A loop, and a way out of the library: never followed.
       fs::create_directory_symlink(".", t.lib / "loop");
       fs::create_directory_symlink("/", t.lib / "out");
     },
     .want = {{"b.jpg", 1, "pic1"}, {"d.jpg/e.jpg", 4, ""}},
     .memory = {1}},
    {.name = "HardLinks",
     .initial = {{"a.jpg", 0}, {"b.jpg", 1}},
     .act = [](ChurnTest& t) {
       // A second name for a; b renamed by a link and an unlink.
       fs::create_hard_link(t.lib / "a.jpg", t.lib / "a2.jpg");
       fs::create_hard_link(t.lib / "b.jpg", t.lib / "b2.jpg");
       fs::remove(t.lib / "b.jpg");
     },
     .want = {{"a.jpg", 0, "pic0"}, {"a2.jpg", 0, ""}, {"b2.jpg", 1, "pic1"}},
     .memory = {0, 1}},
    {.name = "ManyPhotosRenamedOntoEachOthersNames",
     .initial = many_initial(),
     .act = [](ChurnTest& t) {
       fs::remove(t.lib / many_name(0));
       for (int i = 1; i < kMany; ++i) fs::rename(t.lib / many_name(i), t.lib / many_name(i - 1));
     },
     .want = many_shifted(),
     .memory = many_shifted_memory()},
    {.name = "ADeepFolderRenamed",
     .initial = {{"top/a.jpg", 0}, {deep("top") + "/b.jpg", 1}},
     .act = [](ChurnTest& t) { fs::rename(t.lib / "top", t.lib / "moved"); },
     .want = {{"moved/a.jpg", 0, "pic0"}, {deep("moved") + "/b.jpg", 1, "pic1"}},
     .memory = {0, 1}},
    {.name = "APhotoMovedOutOfAFolderThenUnreadable",
     .initial = {{"a.jpg", 0}, {"sub/b.jpg", 1}, {"sub/c.jpg", 2}},
     .act = [](ChurnTest& t) {
       fs::rename(t.lib / "sub/b.jpg", t.lib / "b.jpg");
       t.lock(t.lib / "sub");
     },
     .held_to_permission_bits = true,
     .afterwards = [](ChurnTest& t) { t.unlock(t.lib / "sub"); },
     .want = {{"a.jpg", 0, "pic0"}, {"b.jpg", 1, "pic1"}, {"sub/c.jpg", 2, "pic2"}},
     .memory = {0, 1, 2}},
    {.name = "ALibraryFolderThatIsALink",
     .initial = {{"a.jpg", 0}, {"sub/c.jpg", 1}},
     .act = [](ChurnTest& t) {
       fs::rename(t.lib / "a.jpg", t.lib / "b.jpg");
       // Its own times change too: the watcher tells of the folder itself.
       fs::last_write_time(t.lib, fs::file_time_type::clock::now() + std::chrono::hours(1));
     },
     .want = {{"b.jpg", 0, "pic0"}, {"sub/c.jpg", 1, "pic1"}},
     .memory = {0, 1},
     .setup = [](ChurnTest& t) {
       fs::rename(t.lib, t.dir.path() / "lib-real");
       fs::create_directory_symlink(t.dir.path() / "lib-real", t.lib);
     }},
    {.name = "ThreeNestedLibraryFoldersTheMiddleRemoved",
     .initial = {{"a.jpg", 0}, {"in/b.jpg", 1}, {"in/deep/c.jpg", 2}},
     .act = [](ChurnTest& t) {
       ASSERT_TRUE(db::add_folder(t.conn, t.lib));  // added again: the same folder
       remove_library_folder(t, t.lib / "in");
     },
     .want = {{"a.jpg", 0, "pic0"}, {"in/b.jpg", 1, "pic1"}, {"in/deep/c.jpg", 2, "pic2"}},
     .memory = {0, 1, 2},
     .setup = [](ChurnTest& t) {
       fs::create_directories(t.lib / "in/deep");
       ASSERT_TRUE(db::add_folder(t.conn, t.lib / "in"));
       ASSERT_TRUE(db::add_folder(t.conn, t.lib / "in/deep"));
     },
     .check = [](ChurnTest& t) {
       EXPECT_EQ(t.photos_filed_under("in/deep"), 1)
           << "the innermost folder keeps the photo inside it";
     }},
};

std::string row_name(const ::testing::TestParamInfo<ChurnTest::ParamType>& info) {
  return std::get<0>(info.param).name + test_name_suffix(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnTest, ::testing::Combine(::testing::ValuesIn(kRows),
                                                              ::testing::Values(Mode::Walk, Mode::Watcher)),
                         row_name);

}  // namespace
}  // namespace morvel::agent
