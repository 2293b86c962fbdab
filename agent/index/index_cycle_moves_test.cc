// The person's own data (tags, places in a memory) through the moves and
// edits people make with real tools: editors that save through a photo of
// another name, moves that make a new file (another file system, a copy
// kept with its times, a hard link, out of the library and back, an edited
// album filed away before it was read again), exiftool keeping a file's
// size and time, files made on a deleted file's inode, copies of a photo
// that were there before it moved or that the person changed, and photos
// read before picture hashes were kept. Each row builds photos with ImageMagick and exiftool (each with its own
// capture date), changes them, then runs real indexing cycles (a full walk,
// as when the agent starts, or the watcher's changes) and checks every
// photo listed: its path, its capture date, its tags, its place in the
// memory, that it was indexed, and that nothing else is listed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/library_cycle_fixture.h"
#include "agent/upkeep/pictures.h"
#include "core/testing/run_tool.h"
#include "db/collections.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/tags.h"
#include "scan/testing/images.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class MovesTest;

using Mode = CycleMode;

// The picture `image` (each its own size) taken on `day` of June 2021, as
// its EXIF says; dates are written at one length, so the day changes the
// content and never the size. A plain picture is one colour, which a JPEG
// keeps exactly; a detailed one, as a camera's, it does not.
struct Pic {
  int image = 0;
  int day = 10;
  bool detailed = false;
};

// Every file a row makes has this modification time, a whole second, as
// photos copied from a camera card or unpacked from an archive have.
constexpr int64_t kFileTime = 1623758400;

struct Start {
  std::string path;  // relative to the library folder
  Pic pic;
  bool tagged = true;  // tagged "tag-<stem>" and put in the memory, in this order
};

struct Want {
  std::string path;  // relative to the library folder; "../side/..." in the other
  std::string date;  // the capture date, "2021-06-10"
  std::string tags;  // joined with ","
  bool operator==(const Want&) const = default;
};

void PrintTo(const Want& w, std::ostream* out) { *out << "{" << w.path << ", " << w.date << ", " << w.tags << "}"; }

struct Row {
  std::string name;
  std::vector<Start> start;
  std::function<void(MovesTest&)> act;         // after the first cycle
  bool gives_way = false;                      // the cycle after `act` gives way to a wake before any pass
  std::vector<Want> between;                   // after the cycle that follows `act`, when given
  std::vector<std::string> memory_between;
  std::function<void(MovesTest&)> afterwards;  // before the last cycle
  std::vector<Want> want;
  std::vector<std::string> memory;             // the memory's photos in its own order
  std::function<void(MovesTest&)> setup;       // before the first files: mounts
  std::function<void(MovesTest&)> check;       // more to check at the end
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void tool(std::vector<std::string> argv) {
  auto ran = morvel::testing::run_tool(std::move(argv));
  ASSERT_TRUE(ran) << ran.error().text();
}

void set_file_time(const fs::path& path) {
  const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Photos recorded from now on are first seen a second later than any
// recorded so far, as after a photo imported earlier in the day.
void next_second() {
  const int64_t now = db::unix_now();
  while (db::unix_now() <= now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The pictures, made once for the whole run.
fs::path made(Pic pic) {
  static morvel::testing::TempDir folder;
  const fs::path file = folder.path() / (std::to_string(pic.image) + "-" + std::to_string(pic.day) +
                                         (pic.detailed ? "-detailed" : "") + ".jpg");
  if (fs::exists(file)) return file;
  if (pic.detailed) {
    const std::string size = std::to_string(48 + 8 * pic.image) + "x" + std::to_string(36 + 6 * pic.image);
    scan::testing::magick({"-seed", std::to_string(pic.image + 1), "-size", size, "plasma:", file.string()});
  } else {
    make_test_image(pic.image, file);
  }
  tool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-n", "-Orientation=1",
        "-AllDates=2021:06:" + std::to_string(pic.day) + " 12:00:00", file.string()});
  set_file_time(file);
  return file;
}

class MovesTest : public LibraryCycleFixture, public ::testing::WithParamInterface<std::tuple<Row, Mode>> {
 public:
  const Row& row() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }

  fs::path at(const std::string& relative) const { return lib / relative; }

  // A new file (a new inode) holding the picture.
  void put(const fs::path& path, Pic pic) {
    fs::create_directories(path.parent_path());
    fs::copy_file(made(pic), path, fs::copy_options::overwrite_existing);
    set_file_time(path);
  }

  // The row's kind of cycle, once the watcher has every event so far.
  void cycle_by_mode() { run_cycle_after_events(mode()); }

  // The photos as a release that kept no picture hashes left them, then
  // given theirs by upkeep, two at a time: the very hashes the index pass
  // wrote.
  void picture_hashes_taken_again_in_upkeep() {
    const std::string hashes = "SELECT group_concat(hex(picture_hash), ' ') FROM (SELECT * FROM photo ORDER BY id)";
    const std::string written = conn.query_text(hashes)->value_or("");
    ASSERT_EQ(count("SELECT count(*) FROM photo WHERE picture_hash IS NULL"), 0);
    exec("UPDATE photo SET picture_hash = NULL");
    for (int batches = 0; batches < 10; ++batches) {
      auto batch = hash_pictures_batch(conn, config.cache, 2);
      ASSERT_TRUE(batch) << batch.error().text();
      if (batch->done) break;
    }
    EXPECT_EQ(conn.query_text(hashes)->value_or(""), written);
  }

  // The person takes the photo's tag and its place in the memory off it.
  void take_off(const std::string& path) {
    const int64_t id = id_at(at(path));
    ASSERT_TRUE(db::untag_photo(conn, id, "tag-" + fs::path(path).stem().string()));
    ASSERT_TRUE(db::remove_from_collection(conn, memory, std::vector<int64_t>{id}));
  }

  void tag_and_remember() {
    std::vector<int64_t> members;
    for (const Start& s : row().start) {
      if (!s.tagged) continue;
      const int64_t id = id_at(at(s.path));
      ASSERT_NE(id, -1) << at(s.path);
      ASSERT_TRUE(db::tag_photo(conn, id, "tag-" + fs::path(s.path).stem().string()));
      members.push_back(id);
    }
    remember(members);
  }

  // Every photo listed, all of them indexed but those of a card taken out
  // before they were read.
  std::vector<Want> listed() {
    auto stmt = conn.prepare("SELECT id, path, captured_at, indexed_at IS NOT NULL FROM photo ORDER BY path");
    std::vector<Want> out;
    auto read = db::for_each_row(*stmt, [&](const db::Row& r) -> Result<void> {
      MORVEL_TRY(int64_t id, r.int64(0));
      MORVEL_TRY(std::string path, r.text(1));
      MORVEL_TRY(std::optional<int64_t> captured, r.opt_int64(2));
      MORVEL_TRY(int64_t indexed, r.int64(3));
      EXPECT_TRUE(indexed || !fs::exists(path)) << path << " was not indexed";
      std::string date = "none";
      if (captured) {
        const std::time_t t = *captured;
        std::tm day{};
        ::gmtime_r(&t, &day);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &day);
        date = text;
      }
      out.push_back({shown(path), date, tags_of(id)});
      return {};
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }
  std::vector<std::string> memory_paths() {
    std::vector<std::string> out;
    for (int64_t id : memory_ids())
      out.push_back(shown(conn.query_text("SELECT path FROM photo WHERE id = " + std::to_string(id))->value_or("")));
    return out;
  }
  void check_listed(const std::vector<Want>& want, const std::vector<std::string>& memory_want) {
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(memory_paths(), memory_want);
    EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
  }
};

TEST_P(MovesTest, ThePersonsDataStaysWithItsPhotos) {
  if (row().setup) {
    row().setup(*this);
    if (HasFatalFailure() || IsSkipped()) return;
  }
  for (const Start& s : row().start) put(at(s.path), s.pic);
  // The first cycle walks every folder and starts watching them.
  auto first = cycle(true);
  ASSERT_TRUE(first) << first.error().text();
  tag_and_remember();

  row().act(*this);
  if (HasFatalFailure()) return;
  if (row().gives_way) control.wake_waiting = [] { return true; };
  cycle_by_mode();
  control.wake_waiting = nullptr;
  if (!row().between.empty()) {
    SCOPED_TRACE("after the first change");
    check_listed(row().between, row().memory_between);
  }
  if (row().afterwards) row().afterwards(*this);
  cycle_by_mode();

  check_listed(row().want, row().memory);
  if (row().check) row().check(*this);
}

// Three tagged photos in the memory, in this order.
const std::vector<Start> kThree = {{"a.jpg", {0, 10}}, {"b.jpg", {1, 11}}, {"c.jpg", {2, 12}}};
const std::vector<Want> kThreeKept = {
    {"a.jpg", "2021-06-10", "tag-a"}, {"b.jpg", "2021-06-11", "tag-b"}, {"c.jpg", "2021-06-12", "tag-c"}};

// Two tagged photos of one picture on other days: the same size.
const std::vector<Start> kTwins = {{"a.jpg", {0, 10}}, {"b.jpg", {0, 11}}};

// Three tagged photos of an album, in the memory in this order; the album
// moved to the other library folder, a file system of its own.
const std::vector<Start> kAlbum = {{"album/a.jpg", {0, 10}}, {"album/b.jpg", {1, 11}}, {"album/c.jpg", {2, 12}}};
const std::vector<Want> kAlbumMoved = {{"../side/album/a.jpg", "2021-06-10", "tag-a"},
                                       {"../side/album/b.jpg", "2021-06-11", "tag-b"},
                                       {"../side/album/c.jpg", "2021-06-12", "tag-c"}};
const std::vector<std::string> kAlbumMovedMemory = {"../side/album/a.jpg", "../side/album/b.jpg",
                                                    "../side/album/c.jpg"};
// The album of detailed pictures.
const std::vector<Start> kDetailedAlbum = {
    {"album/a.jpg", {0, 10, true}}, {"album/b.jpg", {1, 11, true}}, {"album/c.jpg", {2, 12, true}}};

const std::vector<Row> kRows = {
    // An editor (or a script through an image library, which picks the
    // format by the extension) writes the edited picture to a photo of
    // another name, which a cycle records, then renames it over the photo.
    {.name = "AnEditorSavesThroughATemporaryPhoto",
     .start = kThree,
     .act = [](MovesTest& t) {
       scan::testing::magick({t.at("a.jpg").string(), "-negate", t.at("tmp-a.jpg").string()});
       tool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-AllDates=2022:07:01 12:00:00",
             t.at("tmp-a.jpg").string()});
     },
     .afterwards = [](MovesTest& t) { fs::rename(t.at("tmp-a.jpg"), t.at("a.jpg")); },
     .want = {{"a.jpg", "2022-07-01", "tag-a"}, {"b.jpg", "2021-06-11", "tag-b"}, {"c.jpg", "2021-06-12", "tag-c"}},
     .memory = {"a.jpg", "b.jpg", "c.jpg"}},
    // The photo moved onto a name keeps its data over the untagged photo
    // that had the name, whichever of the two the walk meets first.
    {.name = "ATaggedAndAnUntaggedPhotoSwapped",
     .start = {{"x.jpg", {0, 10}, false}, {"y.jpg", {1, 11}}},
     .act = [](MovesTest& t) {
       fs::rename(t.at("x.jpg"), t.at("tmp.jpg"));
       fs::rename(t.at("y.jpg"), t.at("x.jpg"));
       fs::rename(t.at("tmp.jpg"), t.at("y.jpg"));
     },
     .want = {{"x.jpg", "2021-06-11", "tag-y"}, {"y.jpg", "2021-06-10", ""}},
     .memory = {"x.jpg"}},
    {.name = "MovedToAnotherFileSystemAndBack",
     .start = kThree,
     .act = [](MovesTest& t) { tool({"/usr/bin/mv", t.at("b.jpg").string(), (t.side / "b.jpg").string()}); },
     .between = {{"a.jpg", "2021-06-10", "tag-a"},
                 {"c.jpg", "2021-06-12", "tag-c"},
                 {"../side/b.jpg", "2021-06-11", "tag-b"}},
     .memory_between = {"a.jpg", "../side/b.jpg", "c.jpg"},
     .afterwards = [](MovesTest& t) { tool({"/usr/bin/mv", (t.side / "b.jpg").string(), t.at("b.jpg").string()}); },
     .want = kThreeKept,
     .memory = {"a.jpg", "b.jpg", "c.jpg"},
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    {.name = "CopiedWithItsTimesThenTheOriginalDeleted",
     .start = kThree,
     .act = [](MovesTest& t) {
       fs::create_directories(t.at("sub"));
       tool({"/usr/bin/cp", "-p", t.at("b.jpg").string(), t.at("sub/b.jpg").string()});
     },
     .afterwards = [](MovesTest& t) { tool({"/usr/bin/rm", t.at("b.jpg").string()}); },
     .want = {{"a.jpg", "2021-06-10", "tag-a"}, {"c.jpg", "2021-06-12", "tag-c"},
              {"sub/b.jpg", "2021-06-11", "tag-b"}},
     .memory = {"a.jpg", "sub/b.jpg", "c.jpg"}},
    {.name = "LinkedThenTheFirstNameRemoved",
     .start = kThree,
     .act = [](MovesTest& t) { tool({"/usr/bin/ln", t.at("b.jpg").string(), t.at("b2.jpg").string()}); },
     .afterwards = [](MovesTest& t) { tool({"/usr/bin/rm", t.at("b.jpg").string()}); },
     .want = {{"a.jpg", "2021-06-10", "tag-a"}, {"b2.jpg", "2021-06-11", "tag-b"},
              {"c.jpg", "2021-06-12", "tag-c"}},
     .memory = {"a.jpg", "b2.jpg", "c.jpg"}},
    {.name = "MovedOutOfTheLibraryAndBack",
     .start = kThree,
     .act = [](MovesTest& t) { tool({"/usr/bin/mv", t.at("b.jpg").string(), (t.dir.path() / "b.jpg").string()}); },
     .between = {{"a.jpg", "2021-06-10", "tag-a"}, {"c.jpg", "2021-06-12", "tag-c"}},
     .memory_between = {"a.jpg", "c.jpg"},
     .afterwards = [](MovesTest& t) { tool({"/usr/bin/mv", (t.dir.path() / "b.jpg").string(), t.at("b.jpg").string()}); },
     .want = kThreeKept,
     .memory = {"a.jpg", "b.jpg", "c.jpg"}},
    // Of two photos that appear with the content of one that went, the one
    // whose path sorts first takes its data, whichever was made first.
    {.name = "TwoCopiesOfADeletedPhoto",
     .start = kThree,
     .act = [](MovesTest& t) {
       tool({"/usr/bin/cp", "-p", t.at("b.jpg").string(), t.at("copy-2.jpg").string()});
       tool({"/usr/bin/cp", "-p", t.at("b.jpg").string(), t.at("copy-1.jpg").string()});
       tool({"/usr/bin/rm", t.at("b.jpg").string()});
     },
     .want = {{"a.jpg", "2021-06-10", "tag-a"}, {"c.jpg", "2021-06-12", "tag-c"},
              {"copy-1.jpg", "2021-06-11", "tag-b"}, {"copy-2.jpg", "2021-06-11", ""}},
     .memory = {"a.jpg", "copy-1.jpg", "c.jpg"}},
    // exiftool -P writes a new file with the old size and time.
    {.name = "ExiftoolFixesTheCameraClockKeepingSizeAndTime",
     .start = kThree,
     .act = [](MovesTest& t) {
       const struct stat before = stat_of(t.at("b.jpg"));
       tool({"/usr/bin/exiftool", "-q", "-P", "-overwrite_original", "-AllDates+=1:0:0 0:0:0",
             t.at("b.jpg").string()});
       const struct stat after = stat_of(t.at("b.jpg"));
       EXPECT_EQ(after.st_size, before.st_size);
       EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
       EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       EXPECT_NE(after.st_ino, before.st_ino);
     },
     .want = {{"a.jpg", "2021-06-10", "tag-a"}, {"b.jpg", "2022-06-11", "tag-b"}, {"c.jpg", "2021-06-12", "tag-c"}},
     .memory = {"a.jpg", "b.jpg", "c.jpg"}},
    {.name = "ExiftoolTurnsAPhotoKeepingSizeAndTime",
     .start = kThree,
     .act = [](MovesTest& t) {
       tool({"/usr/bin/exiftool", "-q", "-P", "-overwrite_original", "-n", "-Orientation=6", t.at("b.jpg").string()});
     },
     .want = kThreeKept,
     .memory = {"a.jpg", "b.jpg", "c.jpg"},
     .check = [](MovesTest& t) {
       EXPECT_EQ(t.count("SELECT orientation FROM photo WHERE name = 'b.jpg'"), 6);
     }},
    // Deleted, and photos of the same size and time unpacked a moment later
    // on the inodes they freed, on a fresh ext4 that gives them at once.
    {.name = "PhotosDeletedAndOthersUnpackedOnTheirInodes",
     .start = kTwins,
     .act = [](MovesTest& t) {
       const fs::path staging = t.dir.path() / "staging";
       t.put(staging / "c.jpg", {0, 12});
       t.put(staging / "d.jpg", {0, 13});
       const fs::path archive = t.dir.path() / "album.tar";
       tool({"/usr/bin/tar", "-cf", archive.string(), "-C", staging.string(), "c.jpg", "d.jpg"});
       const std::set<ino_t> freed = {stat_of(t.at("a.jpg")).st_ino, stat_of(t.at("b.jpg")).st_ino};
       tool({"/usr/bin/rm", "-f", t.at("a.jpg").string(), t.at("b.jpg").string()});
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       tool({"/usr/bin/tar", "-xf", archive.string(), "-C", t.lib.string()});
       EXPECT_EQ((std::set{stat_of(t.at("c.jpg")).st_ino, stat_of(t.at("d.jpg")).st_ino}), freed);
       EXPECT_EQ(stat_of(t.at("c.jpg")).st_size, fs::file_size(made({0, 10})));
       EXPECT_EQ(stat_of(t.at("c.jpg")).st_mtim.tv_sec, kFileTime);
     },
     .want = {{"c.jpg", "2021-06-12", ""}, {"d.jpg", "2021-06-13", ""}},
     .memory = {},
     .setup = [](MovesTest& t) { t.mount_ext4_at(t.lib); }},
    {.name = "DeletedAndMadeAgainUnderItsNameOnItsInode",
     .start = kTwins,
     .act = [](MovesTest& t) {
       const ino_t freed = stat_of(t.at("a.jpg")).st_ino;
       tool({"/usr/bin/rm", t.at("a.jpg").string()});
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       tool({"/usr/bin/cp", "-p", made({0, 20}).string(), t.at("a.jpg").string()});
       EXPECT_EQ(stat_of(t.at("a.jpg")).st_ino, freed);
       EXPECT_EQ(stat_of(t.at("a.jpg")).st_size, fs::file_size(made({0, 10})));
     },
     .want = {{"a.jpg", "2021-06-20", "tag-a"}, {"b.jpg", "2021-06-11", "tag-b"}},
     .memory = {"a.jpg", "b.jpg"},
     .setup = [](MovesTest& t) { t.mount_ext4_at(t.lib); }},
    // A script edits an album (its metadata, or a picture) and files it
    // away on another disk once the agent has seen the edits, before it
    // has read the edited photos again.
    {.name = "EditedThenMovedToAnotherFileSystemBeforeItWasReadAgain",
     .start = kAlbum,
     .act = [](MovesTest& t) {
       tool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Artist=Me", t.at("album/a.jpg").string(),
             t.at("album/c.jpg").string()});
       tool({"/usr/bin/mogrify", "-negate", t.at("album/b.jpg").string()});
     },
     .gives_way = true,
     .afterwards = [](MovesTest& t) { tool({"/usr/bin/mv", t.at("album").string(), (t.side / "album").string()}); },
     .want = kAlbumMoved,
     .memory = kAlbumMovedMemory,
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    // The same before the agent has seen the edits: with the agent stopped,
    // or the move within the second it gathers changes in.
    {.name = "EditedAndMovedToAnotherFileSystemInOneGo",
     .start = kAlbum,
     .act = [](MovesTest& t) {
       tool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Artist=Me", t.at("album").string()});
       tool({"/usr/bin/mv", t.at("album").string(), (t.side / "album").string()});
     },
     .want = kAlbumMoved,
     .memory = kAlbumMovedMemory,
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    // The same for an album a release that kept no picture hashes read,
    // once upkeep has taken them from the thumbnails.
    {.name = "ReadBeforePictureHashesWereKeptThenEditedAndMovedInOneGo",
     .start = kDetailedAlbum,
     .act = [](MovesTest& t) {
       t.picture_hashes_taken_again_in_upkeep();
       tool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Artist=Me", t.at("album").string()});
       tool({"/usr/bin/mv", t.at("album").string(), (t.side / "album").string()});
     },
     .want = kAlbumMoved,
     .memory = kAlbumMovedMemory,
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    // A copy imported earlier holds the same bytes as a photo that is then
    // moved to another disk: the photo that arrived with the move takes
    // back what the person gave the photo, not the copy, also when the
    // cycle that saw the move gave way before reading it.
    {.name = "ACopyAlreadyThereTakesNothingFromAPhotoMovedAway",
     .start = {{"x/a.jpg", {0, 10}}, {"y/a.jpg", {0, 10}, false}},
     .act = [](MovesTest& t) {
       next_second();
       tool({"/usr/bin/mv", t.at("x/a.jpg").string(), (t.side / "a.jpg").string()});
     },
     .gives_way = true,
     .want = {{"y/a.jpg", "2021-06-10", ""}, {"../side/a.jpg", "2021-06-10", "tag-a"}},
     .memory = {"../side/a.jpg"},
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    // A card put in, its photo of the same name walked and not yet read,
    // and taken out again: that photo, gone from its place, is not the one
    // that came with the move and holds nothing back.
    {.name = "AnUnreadPhotoOfACardTakenOutIsNotTheOneThatCameWithAMove",
     .start = {{"x/a.jpg", {0, 10}}},
     .act = [](MovesTest& t) {
       t.insert_card("A", t.at("card"));
       t.put(t.at("card/a.jpg"), {1, 11});
     },
     .gives_way = true,
     .afterwards = [](MovesTest& t) {
       t.eject_card(t.at("card"));
       tool({"/usr/bin/mv", t.at("x/a.jpg").string(), (t.side / "a.jpg").string()});
     },
     .want = {{"card/a.jpg", "none", ""}, {"../side/a.jpg", "2021-06-10", "tag-a"}},
     .memory = {"../side/a.jpg"},
     .setup = [](MovesTest& t) { t.mount_tmpfs_at(t.side); }},
    // Two copies tagged alike; one is deleted, then the person takes the
    // tag and the memory place off the other: they stay off when another
    // photo arrives.
    {.name = "ARemovalFromACopyStaysAfterItsTwinWasDeleted",
     .start = {{"x/a.jpg", {0, 10}}, {"y/a.jpg", {0, 10}}},
     .act = [](MovesTest& t) { tool({"/usr/bin/rm", t.at("x/a.jpg").string()}); },
     .between = {{"y/a.jpg", "2021-06-10", "tag-a"}},
     .memory_between = {"y/a.jpg"},
     .afterwards = [](MovesTest& t) {
       t.take_off("y/a.jpg");
       t.put(t.at("z.jpg"), {1, 11});
     },
     .want = {{"y/a.jpg", "2021-06-10", ""}, {"z.jpg", "2021-06-11", ""}},
     .memory = {}},
    // The same, the removal made first.
    {.name = "ARemovalFromACopyStaysWhenItsTwinIsDeletedAfter",
     .start = {{"x/a.jpg", {0, 10}}, {"y/a.jpg", {0, 10}}},
     .act = [](MovesTest& t) {
       t.take_off("y/a.jpg");
       tool({"/usr/bin/rm", t.at("x/a.jpg").string()});
     },
     .want = {{"y/a.jpg", "2021-06-10", ""}},
     .memory = {}},
    // The same file, born when it was recorded: moved, then written anew.
    {.name = "MovedAndChanged",
     .start = kTwins,
     .act = [](MovesTest& t) {
       fs::rename(t.at("a.jpg"), t.at("moved.jpg"));
       std::ifstream in(made({0, 21}), std::ios::binary);
       std::ofstream(t.at("moved.jpg"), std::ios::binary | std::ios::trunc) << in.rdbuf();
     },
     .want = {{"b.jpg", "2021-06-11", "tag-b"}, {"moved.jpg", "2021-06-21", "tag-a"}},
     .memory = {"moved.jpg", "b.jpg"}},
};

std::string row_name(const ::testing::TestParamInfo<MovesTest::ParamType>& info) {
  return std::get<0>(info.param).name + test_name_suffix(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Moves, MovesTest,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Mode::Walk, Mode::Watcher)),
                         row_name);

// What a photo that left held is given to the photo of its content that
// came even when the cycle gives way to newer changes right after its
// folders: the cycles after it may see no photo come or go.
class GiveWayTest : public CycleFixture {
 protected:
  void SetUp() override {
    CycleFixture::SetUp();
    fs::create_directories(lib);
    ASSERT_TRUE(db::add_folder(conn, lib));
  }

  int64_t id_at(const fs::path& path) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{path.string()})
        ->value_or(-1);
  }
  std::vector<std::string> tags_at(const fs::path& path) {
    std::vector<std::string> out;
    for (const db::PhotoTag& t : db::tags_of_photo(conn, id_at(path)).value_or(std::vector<db::PhotoTag>{}))
      out.push_back(t.name);
    return out;
  }

  fs::path lib = dir.path() / "lib";
};

TEST_F(GiveWayTest, ACycleThatGivesWayStillGivesBackWhatAPhotoThatLeftHeld) {
  fs::copy_file(made({1, 11}), lib / "b.jpg");
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(db::tag_photo(conn, id_at(lib / "b.jpg"), "beach"));
  tool({"/usr/bin/ln", (lib / "b.jpg").string(), (lib / "b2.jpg").string()});
  ASSERT_TRUE(cycle(true));
  ASSERT_NE(id_at(lib / "b2.jpg"), -1);

  tool({"/usr/bin/rm", (lib / "b.jpg").string()});
  control.wake_waiting = [] { return true; };
  ASSERT_TRUE(cycle(true));
  control.wake_waiting = nullptr;
  EXPECT_EQ(id_at(lib / "b.jpg"), -1);
  // The newer changes: nothing came or went.
  ASSERT_TRUE(cycle(false));
  EXPECT_EQ(tags_at(lib / "b2.jpg"), std::vector<std::string>{"beach"});
}

}  // namespace
}  // namespace morvel::agent
