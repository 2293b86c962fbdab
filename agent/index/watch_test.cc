/*
 * Tests the watcher at two levels. The handler is fed deliveries directly, with a real wake
 * channel to count wakes. `sync_watches` runs against real temporary directories and the platform
 * event service, including a subclass with a lowered watch limit and a watch with no system
 * watcher. The watcher's log lines are captured by target and compared as text, so the exact
 * messages and field formats are part of what is checked.
 */
#include "agent/index/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FolderEvent;
using platform::FolderEventKind;

// The watcher's log lines since the last look.
class WatchLog {
 public:
  // Returns only the lines captured since the previous call; `seen_` marks how many were already
  // handed out.
  std::vector<std::string> take() {
    auto all = capture_.lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  // Captures only lines logged under the watcher's target.
  testing::LogCapture capture_{"morvel_agent::watch"};
  size_t seen_ = 0;
};

class HandlerTest : public ::testing::Test {
 protected:
  // The sender goes to the handler; `wakes` drains the receiver.
  std::pair<IndexerWakeSender, IndexerWakeReceiver> channel = make_channel<IndexerWake>();
  ChangeSet changes;
  RootAliases aliases;
  void deliver(const platform::FolderDelivery& d) { on_folder_events(d, changes, aliases, channel.first); }
  // Drains every wake waiting without blocking and checks that each is the file-changes kind, so a
  // count of 1 means exactly one was sent.
  size_t wakes() {
    size_t n = 0;
    while (auto w = channel.second.try_recv()) {
      EXPECT_EQ(*w, IndexerWake::FileChanges);
      ++n;
    }
    return n;
  }
};

TEST_F(HandlerTest, OneWakeForABurstOfChangesUntilTheyAreTaken) {
  // `i % 900` makes 1000 deliveries over 900 names, so 100 paths repeat and must be merged.
  for (int i = 0; i < 1000; ++i)
    deliver(FolderEvent{FolderEventKind::ClosedAfterWrite, {"/lib/" + std::to_string(i % 900) + ".jpg"}, false});
  EXPECT_EQ(wakes(), 1u);
  EXPECT_EQ(changes.paths.size(), 900u) << "a path written twice is held once";

  FolderWatch watch;
  // The no-op deleter lets a `FolderWatch` share the fixture's own `ChangeSet` without freeing a
  // member it does not own.
  watch.changes = std::shared_ptr<ChangeSet>(&changes, [](ChangeSet*) {});
  TakenChanges taken = take_changes(watch);
  EXPECT_EQ(taken.paths.size(), 900u);
  EXPECT_FALSE(taken.lost);
  EXPECT_TRUE(changes.paths.empty());
  deliver(FolderEvent{FolderEventKind::Created, {"/lib/new.jpg"}, false});
  // `take_changes` cleared `woken`, so this single later event must send a wake of its own.
  EXPECT_EQ(wakes(), 1u) << "the first change after the cycle took them wakes again";
}

TEST_F(HandlerTest, EachDeliveryKind) {
  // The alias maps the canonical root /real/photos to the stored /home/me/photos for the "under an
  // alias" case.
  aliases.list.push_back({"/real/photos", "/home/me/photos"});
  struct Case {
    std::string what;
    platform::FolderDelivery delivery;
    std::vector<fs::path> paths;  // recorded
    bool lost;
    size_t wakes;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"a read", FolderEvent{FolderEventKind::Access, {"/lib/a.jpg"}, false}, {}, false, 0, {}},
      {"a change", FolderEvent{FolderEventKind::Modified, {"/lib/a.jpg", "/lib/b.jpg"}, false},
       {"/lib/a.jpg", "/lib/b.jpg"}, false, 1, {}},
      {"under an alias", FolderEvent{FolderEventKind::Created, {"/real/photos/x/a.jpg", "/real/photosx/b.jpg"}, false},
       {"/home/me/photos/x/a.jpg", "/real/photosx/b.jpg"}, false, 1, {}},
      {"a rescan", FolderEvent{FolderEventKind::Unknown, {"/lib/a.jpg"}, true}, {}, true, 1, {}},
      {"an error", Error("reading folder events").context("watching"), {}, true, 1,
       {"the watcher lost events error=watching: reading folder events"}},
  };
  // The fixture's change set is shared by all cases, so each case resets paths and both flags
  // before its delivery.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    changes.paths.clear();
    changes.lost = false;
    changes.woken = false;
    WatchLog log;
    deliver(c.delivery);
    // Iterating the set yields its sorted order, which matches each expected list as written.
    EXPECT_EQ(std::vector<fs::path>(changes.paths.begin(), changes.paths.end()), c.paths);
    EXPECT_EQ(changes.lost.load(), c.lost);
    EXPECT_EQ(wakes(), c.wakes);
    EXPECT_EQ(log.take(), c.log);
  }
}

class SyncWatchesTest : public ::testing::Test {
 protected:
  // The watch is built in `SetUp` rather than the constructor so that the virtual `options`
  // dispatches to a subclass's override.
  void SetUp() override { watch = make_folder_watch(channel.first, options()); }
  virtual platform::FolderEventsOptions options() { return {}; }
  // Creates the directory and returns a row for it with the given id.
  db::FolderRow folder(int64_t id, const std::string& name) {
    fs::create_directories(tmp.path() / name);
    return {id, (tmp.path() / name).string(), 0};
  }

  morvel::testing::TempDir tmp;
  std::pair<IndexerWakeSender, IndexerWakeReceiver> channel = make_channel<IndexerWake>();
  FolderWatch watch;
  WatchLog log;
};

TEST_F(SyncWatchesTest, WatchesReachableFoldersOnceAndDropsThoseThatGo) {
  ASSERT_TRUE(watch.system);
  const auto a = folder(1, "a"), b = folder(2, "b");
  // This path is never created, so it stands for an unplugged drive.
  const db::FolderRow unreachable{3, (tmp.path() / "unplugged").string(), 0};
  // A link to b gives a folder whose canonical path differs from its stored one, the only case
  // that records an alias.
  fs::create_directory_symlink(tmp.path() / "b", tmp.path() / "b-link");
  const db::FolderRow linked{4, (tmp.path() / "b-link").string(), 0};

  const std::string away = "library folder is not reachable, keeping its photos until it is back path=";
  // Fresh ids come in row order, and folder 3 is away rather than fresh. The log lines also follow
  // row order.
  EXPECT_EQ(sync_watches(watch, {a, b, unreachable, linked}), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"watching path=" + a.path, "watching path=" + b.path,
                                                  away + unreachable.path, "watching path=" + linked.path}));
  EXPECT_EQ(watch.away.size(), 1u);
  EXPECT_TRUE(watch.away.contains(3));
  EXPECT_TRUE(watch.polled.empty());
  ASSERT_EQ(watch.aliases->list.size(), 1u) << "only the folder reached through a link";
  EXPECT_EQ(watch.aliases->list[0].reported_root, fs::canonical(tmp.path() / "b"));
  EXPECT_EQ(watch.aliases->list[0].folder_path, linked.path);

  // Nothing changed, so nothing is fresh. Folder 3, still away, is not warned about again.
  EXPECT_TRUE(sync_watches(watch, {a, b, unreachable, linked}).empty());
  EXPECT_TRUE(log.take().empty()) << "a folder still away is not logged again";

  // Folder 4 leaves the library, folder 1's disk goes, then comes back.
  fs::rename(a.path, tmp.path() / "away");
  // Folders 3 and 4 are dropped from the library, and a is renamed away, so only b remains watched
  // and 4's alias is forgotten.
  EXPECT_TRUE(sync_watches(watch, {a, b}).empty());
  EXPECT_EQ(watch.watched.size(), 1u);
  EXPECT_TRUE(watch.aliases->list.empty());
  EXPECT_FALSE(watch.system->watching(linked.path));
  EXPECT_FALSE(watch.system->watching(a.path));
  // While a's path is missing its look is unchanged, so it is not back.
  EXPECT_FALSE(any_folder_back(watch, is_reachable_directory));
  fs::rename(tmp.path() / "away", a.path);
  EXPECT_TRUE(any_folder_back(watch, is_reachable_directory));
  // a returns as fresh. The log holds the away warning from the earlier sync and the new watch.
  EXPECT_EQ(sync_watches(watch, {a, b}), std::vector<int64_t>{1});
  EXPECT_EQ(log.take(), (std::vector<std::string>{away + a.path, "watching path=" + a.path}));
  EXPECT_TRUE(watch.away.empty());
}

// The index is asked whether an away folder is back only once its path looks
// otherwise: an empty mount point's question reads every row of the folder.
TEST_F(SyncWatchesTest, AFolderAwayIsAskedAboutOnlyWhenItsPathLooksOtherwise) {
  // An empty directory stands for a mount point with no drive. `gone` does not exist. `index_says`
  // answers false, so both end up away.
  const auto empty = folder(1, "mount-point");
  const db::FolderRow gone{2, (tmp.path() / "moved").string(), 0};
  int asked = 0;
  bool answer = false;
  const FolderReachable index_says = [&](const db::FolderRow&) {
    ++asked;
    return answer;
  };
  EXPECT_TRUE(sync_watches(watch, {empty, gone}, index_says).empty());
  ASSERT_EQ(watch.away.size(), 2u);
  // The sync itself asked about both folders; the count restarts so only `any_folder_back` is
  // counted.
  asked = 0;

  for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(any_folder_back(watch, index_says));
  EXPECT_EQ(asked, 0) << "nothing changed on disk";

  // A file in the mount point changes its look, so the index is asked once, and says no.
  std::ofstream(fs::path(empty.path) / "photo.jpg") << "x";
  EXPECT_FALSE(any_folder_back(watch, index_says));
  EXPECT_EQ(asked, 1) << "the mount point lists a file now";
  // Removing the file makes the mount point look as it did when it went away, so it is not asked
  // about again.
  fs::remove(fs::path(empty.path) / "photo.jpg");

  // Only the moved folder now looks different, and it is asked once with the answer true.
  fs::create_directory(gone.path);
  answer = true;
  EXPECT_TRUE(any_folder_back(watch, index_says));
  EXPECT_EQ(asked, 2) << "the mount point is empty as it was; the moved folder is a directory again";
}

class LimitedSyncWatchesTest : public SyncWatchesTest {
 protected:
  // With a limit of 2 watches, the test can run out of watches with a few directories.
  platform::FolderEventsOptions options() override { return {.watch_limit = 2}; }
};

TEST_F(LimitedSyncWatchesTest, AFolderPastTheLimitIsPolledWithOneWarning) {
  const auto small = folder(1, "small");
  const auto large = folder(2, "large");
  // The subdirectory x makes the large folder need more watches than the limit leaves, so its
  // watch fails and it is polled.
  fs::create_directory(fs::path(large.path) / "x");
  EXPECT_EQ(sync_watches(watch, {small, large}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(watch.polled, std::set<int64_t>{2});
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "watching path=" + small.path,
                            "cannot watch this folder, polling it instead (on Linux, see fs.inotify.max_user_watches) "
                            "path=" + large.path + " error=watching " + large.path + "/x: No space left on device"}));
  // The second failure finds the folder already polled and not away, so it is neither fresh nor
  // logged.
  EXPECT_TRUE(sync_watches(watch, {small, large}).empty()) << "tried again, silently";
  EXPECT_TRUE(log.take().empty());

  // Room again: watched, fresh, no longer polled.
  fs::remove(fs::path(large.path) / "x");
  // With x removed the watch fits. The folder is fresh and leaves the polled set.
  EXPECT_EQ(sync_watches(watch, {small, large}), std::vector<int64_t>{2});
  EXPECT_TRUE(watch.polled.empty());
  // A folder leaving the library leaves the polled set too.
  fs::create_directory(fs::path(large.path) / "x");
  const auto third = folder(3, "third");
  fs::create_directory(fs::path(third.path) / "z");
  // large leaves and is unwatched, and third, with its subdirectory z, exceeds the limit and is
  // polled.
  sync_watches(watch, {small, third});
  EXPECT_EQ(watch.polled, std::set<int64_t>{3});
  sync_watches(watch, {small});
  EXPECT_TRUE(watch.polled.empty());
}

TEST(NoSystemWatcher, EveryReachableFolderIsPolled) {
  morvel::testing::TempDir tmp;
  auto [tx, rx] = make_channel<IndexerWake>();
  FolderWatch watch;  // as when the event service could not be opened
  // A watch built directly has no system watcher, as if the service had failed with this error.
  watch.absent_because = Error("Too many open files");
  WatchLog log;
  const db::FolderRow folder{7, tmp.path().string(), 0};
  EXPECT_EQ(sync_watches(watch, {folder}), std::vector<int64_t>{7});
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "cannot watch this folder, polling it instead (on Linux, see fs.inotify.max_user_watches) "
                            "path=" + folder.path + " error=no watcher on this platform: Too many open files"});
}

}  // namespace
}  // namespace morvel::agent
