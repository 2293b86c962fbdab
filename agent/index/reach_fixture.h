// The table of steps the person's photos go through in places the agent
// cannot always reach (agent/index/index_cycle_reach_test.cc and the rows
// of drives told by their file systems' UUIDs beside it): what a row is, and
// the fixture that takes its steps and lists every photo afterwards.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/index/library_cycle_fixture.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/tags.h"
#include "platform/testing/file_access.h"
#include "platform/testing/loop_device.h"
#include "scan/testing/images.h"

namespace morvel::agent::reach {

namespace fs = std::filesystem;

class ReachTest;

// How the agent learns of a step's changes: stopped meanwhile and started
// again (its first cycle walks every folder), or running (the watcher).
enum class Mode { Restarted, Running };

struct Want {
  std::string path;  // relative to the library folder
  int image;         // the test image it holds; -1 while it was not read
  std::string tag;   // empty for none
  bool operator==(const Want&) const = default;
};

struct Step {
  std::string name;
  std::function<void(ReachTest&)> act;
  std::vector<Want> want;   // every photo listed afterwards, by path
  std::vector<int> memory;  // the images of the memory's photos, in its order
  // The cycle after `act` gives way to a wake before any pass: what it
  // walked is not read yet.
  bool gives_way = false;
  // Running: the agent starts again after `act` all the same, held to
  // permission bits as an ordinary user is.
  bool restart = false;
  // Running: a path (relative to the library folder, "" for the folder) the
  // watcher reports of itself, with no file event to tell it.
  std::optional<std::string> reported;
  // The agent starts after `act` in either mode: a new release's first
  // start, on the index its previous release left.
  bool upgraded = false;
};

struct Row {
  std::string name;
  std::vector<std::pair<std::string, int>> initial;  // tagged "pic<image>", in the memory in this order
  std::function<void(ReachTest&)> setup;             // before the initial photos
  std::vector<Step> steps;
  std::vector<Mode> modes;  // those in which the row shows its fault
};

inline void PrintTo(const Want& w, std::ostream* out) {
  *out << w.path << " (image " << w.image << ", tag \"" << w.tag << "\")";
}
inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The capture date exiftool writes into test image `k`.
inline std::string date_of(int k) { return "2021-0" + std::to_string(1 + k % 9) + "-1" + std::to_string(k % 10); }

class ReachTest : public LibraryCycleFixture, public ::testing::WithParamInterface<std::tuple<Row, Mode>> {
 public:
  const Row& row() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }

  // Test image `k`, made once: its own size, colour and capture date.
  fs::path image(int k) {
    const fs::path made = images.path() / (std::to_string(k) + ".jpg");
    if (fs::exists(made)) return made;
    make_test_image(k, made);
    std::string date = date_of(k);
    std::replace(date.begin(), date.end(), '-', ':');
    scan::testing::run_program(
        {"/usr/bin/exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=" + date + " 12:00:00", made.string()});
    return made;
  }

  // A new file holding the image, at `where` (under the library folder when relative).
  void put(const fs::path& where, int k) {
    const fs::path path = where.is_absolute() ? where : lib / where;
    fs::create_directories(path.parent_path());
    fs::copy_file(image(k), path, fs::copy_options::overwrite_existing);
  }

  // A drive plugged in at the library's folder `relative` (made when
  // missing): a file system of its own holding what `parked` holds of it,
  // times kept, as when the same drive comes back.
  void plug(const std::string& relative) {
    const fs::path where = lib / relative;
    fs::create_directories(where);
    if (auto m = platform::testing::mount_tmpfs(where); !m) GTEST_SKIP() << m.error().text();
    mounted.insert(mounted.begin(), where);
    fs::create_directories(parked / relative);
    scan::testing::run_program({"/bin/cp", "-a", (parked / relative / ".").string(), where.string()});
  }
  // Unmounted, as when the drive is plugged out; what it holds waits in
  // `parked`, where it can be changed elsewhere. Unless `number_free`,
  // another file system takes the device number it had.
  void unplug(const std::string& relative, bool number_free = false) {
    const fs::path where = lib / relative;
    fs::remove_all(parked / relative);
    fs::create_directories(parked / relative);
    scan::testing::run_program({"/bin/cp", "-a", (where / ".").string(), (parked / relative).string()});
    ASSERT_TRUE(platform::testing::unmount(where));
    std::erase(mounted, where);
    if (number_free) return;
    // Another file system takes the device number it had, as another drive
    // may meanwhile: when it comes back, it does so under a new one.
    const fs::path other = dir.path() / ("other-" + std::to_string(others++));
    fs::create_directories(other);
    mount_tmpfs_at(other);
  }

  // The card holds these files (paths on it, test images) before it is
  // first put in anywhere.
  void fill_card(const std::string& card, const std::vector<std::pair<std::string, int>>& files) {
    const fs::path filling = dir.path() / "filling";
    insert_card(card, filling);
    if (IsSkipped()) return;
    for (const auto& [path, k] : files) put(filling / path, k);
    eject_card(filling);
  }

  int64_t id_of(const std::string& relative) { return id_at(lib / relative); }
  void tag_and_remember() {
    std::vector<int64_t> members;
    for (const auto& [relative, k] : row().initial) {
      const int64_t id = id_of(relative);
      ASSERT_NE(id, -1) << relative;
      ASSERT_TRUE(db::tag_photo(conn, id, "pic" + std::to_string(k)));
      members.push_back(id);
    }
    remember(members);
  }

  // The agent starts: a new watcher, and a first cycle that walks every
  // folder; held to permission bits, its watcher's thread too.
  void start_agent(bool held) {
    std::optional<platform::testing::PermissionBitsApply> bits;
    if (held) {
      bits.emplace();
      ASSERT_TRUE(bits->applied() || ::geteuid() != 0) << "root could not be held to permission bits";
    }
    watch = make_folder_watch(wake.first, watch_options);
    ASSERT_TRUE(watch.system);
    run_cycle(true);
  }
  void take(const Step& step) {
    if (step.act) step.act(*this);
    if (HasFatalFailure() || IsSkipped()) return;
    if (step.gives_way) control.wake_waiting = [] { return true; };
    if (mode() == Mode::Restarted || step.restart || step.upgraded) {
      start_agent(step.restart);
    } else {
      if (step.reported) wait_for_change(step.reported->empty() ? lib : (lib / *step.reported).lexically_normal());
      run_cycle_after_events(CycleMode::Watcher);
    }
    control.wake_waiting = nullptr;
  }

  void tag(const std::string& relative, const std::string& name) {
    ASSERT_TRUE(db::tag_photo(conn, id_of(relative), name));
  }

  // Every photo listed, with its content, tag and capture date, the content
  // -1 for a photo not read yet.
  std::vector<Want> listed() {
    auto stmt = conn.prepare(
        "SELECT id, path, width, indexed_at IS NOT NULL, strftime('%Y-%m-%d', captured_at, 'unixepoch') "
        "FROM photo WHERE path NOT LIKE ?1 ORDER BY path, id");
    stmt->bind(1, side.string() + "/%");
    std::vector<Want> out;
    auto read = db::for_each_row(*stmt, [&](const db::Row& r) -> Result<void> {
      MORVEL_TRY(int64_t id, r.int64(0));
      MORVEL_TRY(std::string path, r.text(1));
      MORVEL_TRY(std::optional<int64_t> width, r.opt_int64(2));
      MORVEL_TRY(int64_t indexed, r.int64(3));
      MORVEL_TRY(std::optional<std::string> captured, r.opt_text(4));
      const int k = indexed && width ? test_image_of_width(*width) : -1;
      if (indexed) {
        EXPECT_EQ(captured.value_or("none"), date_of(k)) << path << "'s capture date";
      }
      out.push_back({shown(path), k, tags_of(id)});
      return {};
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }

  // The index as the release before file systems' UUIDs were kept left it
  // (its schema at version 33), holding this index's folders, photos, tags
  // and memories, for the agent's next start to upgrade.
  void leave_index_as_previous_release() {
    constexpr size_t kPreviousRelease = 33;
    conn = db::Connection();
    const fs::path previous_path = dir.path() / "previous.db";
    {
      auto opened = db::Connection::open(previous_path.string(), db::Connection::Mode::ReadWrite);
      ASSERT_TRUE(opened) << opened.error().text();
      db::Connection& previous = *opened;
      ASSERT_TRUE(previous.exec("PRAGMA foreign_keys = 1; CREATE TABLE schema_migration "
                                "(version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL) STRICT"));
      ASSERT_TRUE(db::run_migrations(previous, db::index_migrations().first(kPreviousRelease), 0));
      ASSERT_TRUE(previous.execute("ATTACH ?1 AS latest", std::vector<db::SqlValue>{path().string()}));
      // Rows go in as the release wrote them, its triggers keeping what
      // they keep (name search, tag counts).
      for (const std::string table : {"folder", "photo", "tag", "photo_tag", "collection", "collection_photo"}) {
        auto columns = previous.query_text("SELECT group_concat(name, ', ') FROM pragma_table_info('" + table +
                                           "', 'main') WHERE name IN (SELECT name FROM pragma_table_info('" +
                                           table + "', 'latest'))");
        ASSERT_TRUE(columns && *columns) << table;
        const std::string& names = **columns;
        const auto copied = previous.exec("INSERT INTO main." + table + " (" + names + ") SELECT " + names +
                                          " FROM latest." + table);
        ASSERT_TRUE(copied) << copied.error().text();
      }
      ASSERT_TRUE(previous.exec("DETACH latest"));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path().string() + suffix);
    fs::rename(previous_path, path());
    auto upgraded = db::open_index_with_key(path(), nullptr);
    ASSERT_TRUE(upgraded) << upgraded.error().text();
    conn = std::move(*upgraded);
  }

  // A card reader of the test's own for the card's image: the card shows
  // the same device number each time it goes back in that reader, another
  // in another one. On loop device `number` where given.
  const platform::testing::LoopDevice* reader_for(const std::string& card, std::optional<int> number = {}) {
    auto attached = platform::testing::LoopDevice::attach(card_image(card), number);
    if (!attached) {
      ADD_FAILURE() << attached.error().text();
      return nullptr;
    }
    readers.push_back(std::move(*attached));
    return &readers.back();
  }
  // The card in that reader put in at `where` (made when missing), with
  // mount's options (as "subvol=photos").
  void insert_in(const platform::testing::LoopDevice* reader, const fs::path& where,
                 const std::string& options = {}) {
    ASSERT_NE(reader, nullptr);
    fs::create_directories(where);
    if (auto m = platform::testing::mount_device(reader->node(), where, options); !m) GTEST_SKIP() << m.error().text();
    mounted.insert(mounted.begin(), where);
  }
  // The device number the file system at `where` shows.
  int64_t device_at(const fs::path& where) {
    struct stat st {};
    EXPECT_EQ(::stat(where.c_str(), &st), 0) << where;
    return static_cast<int64_t>(st.st_dev);
  }

  morvel::testing::TempDir images;
  fs::path parked = dir.path() / "parked";  // what the drives plugged out hold
  int others = 0;  // file systems mounted to take a drive's device number
  // The loop devices the test attached, detached after everything mounted
  // from them was unmounted (after TearDown).
  std::deque<platform::testing::LoopDevice> readers;
};

}  // namespace morvel::agent::reach
