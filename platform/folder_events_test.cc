/*
 * Tests the folder watcher by starting it with a handler that records every delivery, changing
 * files and directories in a temporary tree, and waiting for the event that names an expected
 * path. Deliveries keeps the record under a mutex and wakes any waiter; each wait consumes it from
 * one shared cursor, so a wait sees only what came after the previous wait's match. A test can
 * therefore show that something was not delivered by waiting for a later marker and looking at
 * what came before it. Each test gets a fresh temporary tree and watcher from SetUp, built with
 * the fixture's options.
 */
#include "platform/folder_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/testing/temp_dir.h"

namespace morvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every delivery, in order, with a bounded wait for the one a test expects.
class Deliveries {
 public:
  FolderEventHandler handler() {
    // Runs on the watcher's delivery thread, so the list is only touched under the mutex that
    // until also holds.
    return [this](const FolderDelivery& d) {
      std::lock_guard lock(mutex_);
      all_.push_back(d);
      ready_.notify_all();
    };
  }
  // Waits (at most 20 s) for an event naming `path`; the events before it
  // are returned too, the path's own last.
  std::vector<FolderDelivery> until_path(const fs::path& path) {
    return until([&](const FolderDelivery& d) {
      const auto* e = std::get_if<FolderEvent>(&d);
      return e && std::find(e->paths.begin(), e->paths.end(), path) != e->paths.end();
    });
  }
  template <typename F>
  std::vector<FolderDelivery> until(F matches) {
    std::unique_lock lock(mutex_);
    std::vector<FolderDelivery> seen;
    // The predicate runs under the lock at each wake-up and moves the cursor past every delivery
    // it looks at; on a timeout `seen` still holds all of them, so the cursor never returns to
    // earlier deliveries.
    const bool found = ready_.wait_for(lock, 20s, [&] {
      while (next_ < all_.size()) {
        seen.push_back(all_[next_++]);
        if (matches(seen.back())) return true;
      }
      return false;
    });
    EXPECT_TRUE(found) << "no such delivery within 20 s";
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<FolderDelivery> all_;
  // Index of the first delivery no wait has looked at yet.
  size_t next_ = 0;
};

void touch(const fs::path& path, std::string_view text = "x") { std::ofstream(path) << text; }

bool names(const std::vector<FolderDelivery>& deliveries, const fs::path& path) {
  for (const auto& d : deliveries)
    if (const auto* e = std::get_if<FolderEvent>(&d))
      if (std::find(e->paths.begin(), e->paths.end(), path) != e->paths.end()) return true;
  return false;
}

class FolderEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Options are copied at start, so a subclass must set them before calling this.
    auto started = FolderEvents::start(deliveries.handler(), options);
    ASSERT_TRUE(started) << started.error().text();
    events = std::move(*started);
  }
  fs::path dir(const std::string& name) {
    fs::create_directories(tmp.path() / name);
    return tmp.path() / name;
  }

  morvel::testing::TempDir tmp;
  FolderEventsOptions options;
  Deliveries deliveries;
  // Declared last so it is destroyed first: its destructor joins the delivery thread before the
  // Deliveries its handler points at goes away.
  std::unique_ptr<FolderEvents> events;
};

TEST_F(FolderEventsTest, ReportsChangesUnderTheFolderAsItsPathIsSpelt) {
  const fs::path real = dir("real");
  fs::create_directories(real / "2024" / "june");
  fs::create_directory_symlink(real, tmp.path() / "link");
  const fs::path folder = tmp.path() / "link";
  ASSERT_TRUE(events->watch(folder));
  EXPECT_TRUE(events->watching(folder));

  touch(real / "2024" / "june" / "a.jpg");
  auto seen = deliveries.until_path(folder / "2024" / "june" / "a.jpg");
  EXPECT_EQ(std::get<FolderEvent>(seen.back()).kind, FolderEventKind::Created);
  // Paths come from the table of watched directories under the folder as given, so the link's
  // spelling is kept.
  EXPECT_FALSE(names(seen, real / "2024" / "june" / "a.jpg")) << "never under the link's target";
}

TEST_F(FolderEventsTest, ReadingAPhotoDeliversNothing) {
  const fs::path folder = dir("lib");
  touch(folder / "a.jpg", "photo");
  ASSERT_TRUE(events->watch(folder));
  {
    std::ifstream in(folder / "a.jpg");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "photo");
  }
  // Events come in order: whatever the read caused would come before this.
  touch(folder / "marker.jpg");
  auto seen = deliveries.until_path(folder / "marker.jpg");
  EXPECT_FALSE(names(seen, folder / "a.jpg"));
}

TEST_F(FolderEventsTest, ANewDirectoryIsWatchedAtOnceButNotAHiddenOne) {
  const fs::path folder = dir("lib");
  ASSERT_TRUE(events->watch(folder));
  fs::create_directory(folder / "trip");
  auto seen = deliveries.until_path(folder / "trip");
  EXPECT_EQ(std::get<FolderEvent>(seen.back()).kind, FolderEventKind::Created);
  fs::create_directory(folder / ".cache");
  // Waiting here means the watcher has already handled the hidden directory's creation, and left
  // it unwatched, before anything is written inside it.
  deliveries.until_path(folder / ".cache");

  touch(folder / ".cache" / "hidden.jpg");
  touch(folder / "trip" / "a.jpg");
  seen = deliveries.until_path(folder / "trip" / "a.jpg");
  EXPECT_FALSE(names(seen, folder / ".cache" / "hidden.jpg")) << "hidden directories are not watched";

  // A directory moved in from outside is watched too, under its new name.
  const fs::path outside = dir("outside");
  fs::create_directory(outside / "inner");
  fs::rename(outside, folder / "moved");
  // The move in arrives as a directory moved into the folder, which watches its whole tree;
  // waiting for it means inner is watched before b.jpg is written.
  deliveries.until_path(folder / "moved");
  touch(folder / "moved" / "inner" / "b.jpg");
  deliveries.until_path(folder / "moved" / "inner" / "b.jpg");
  // And one moved away is no longer reported under its old name.
  fs::rename(folder / "moved", tmp.path() / "gone");
  touch(tmp.path() / "gone" / "inner" / "c.jpg");
  touch(folder / "marker.jpg");
  seen = deliveries.until_path(folder / "marker.jpg");
  EXPECT_FALSE(names(seen, folder / "moved" / "inner" / "c.jpg"));
}

TEST_F(FolderEventsTest, NestedFoldersShareWatchesAndKeepThemWhileOneUsesThem) {
  const fs::path outer = dir("outer");
  const fs::path inner = dir("outer/inner");
  ASSERT_TRUE(events->watch(outer));
  ASSERT_TRUE(events->watch(inner));
  touch(inner / "a.jpg");
  deliveries.until_path(inner / "a.jpg");

  // Shared directory watches count each folder's use, so dropping outer's uses leaves inner's in
  // the kernel.
  events->unwatch(outer);
  EXPECT_FALSE(events->watching(outer));
  EXPECT_TRUE(events->watching(inner));
  touch(inner / "b.jpg");
  deliveries.until_path(inner / "b.jpg");
}

TEST_F(FolderEventsTest, AFolderMovedAwayOrDeletedIsNoLongerWatched) {
  const fs::path moving = dir("moving");
  const fs::path deleted = dir("deleted/sub");
  ASSERT_TRUE(events->watch(moving));
  ASSERT_TRUE(events->watch(tmp.path() / "deleted"));
  fs::rename(moving, tmp.path() / "elsewhere");
  // The rename reports a move of the folder's own directory, which drops the folder from the
  // table.
  deliveries.until_path(moving);
  EXPECT_FALSE(events->watching(moving));

  fs::remove_all(tmp.path() / "deleted");
  deliveries.until_path(tmp.path() / "deleted");
  // The kernel lets go of the watch just after it reports the deletion.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (events->watching(tmp.path() / "deleted") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(events->watching(tmp.path() / "deleted"));
  // A folder watched again once it is back.
  fs::rename(tmp.path() / "elsewhere", moving);
  ASSERT_TRUE(events->watch(moving));
  touch(moving / "back.jpg");
  deliveries.until_path(moving / "back.jpg");
}

TEST_F(FolderEventsTest, InjectedOverflowAsksForARescan) {
  events->inject_overflow();
  auto seen = deliveries.until([](const FolderDelivery& d) {
    const auto* e = std::get_if<FolderEvent>(&d);
    return e && e->rescan;
  });
  EXPECT_TRUE(std::get<FolderEvent>(seen.back()).paths.empty());
}

class LimitedFolderEventsTest : public FolderEventsTest {
 protected:
  void SetUp() override {
    // With a limit of 3, small (two watches) fits and large (four) does not.
    options.watch_limit = 3;
    FolderEventsTest::SetUp();
  }
};

TEST_F(LimitedFolderEventsTest, AtTheWatchLimitNoWatchOfTheFolderIsKept) {
  const fs::path small = dir("small/a");
  const fs::path large = dir("large");
  for (const char* sub : {"a", "b", "c"}) fs::create_directory(large / sub);
  ASSERT_TRUE(events->watch(tmp.path() / "small"));  // two watches
  auto refused = events->watch(large);               // four more
  ASSERT_FALSE(refused);
  // The error is ENOSPC, as add_directory returns at the limit, under the "watching <dir>"
  // context.
  EXPECT_TRUE(refused.error().text().ends_with(": No space left on device")) << refused.error().text();
  EXPECT_FALSE(events->watching(large));
  // Fits only because the refused folder's watches were released, leaving two in use.
  ASSERT_TRUE(events->watch(dir("one"))) << "the refused folder's watches were given back";

  // A new directory past the limit: the folder is dropped and the error delivered.
  fs::create_directory(tmp.path() / "small" / "b");
  // Watching small/b would make a fourth watch, so the watcher drops small and delivers the error
  // instead.
  auto seen = deliveries.until([](const FolderDelivery& d) { return std::holds_alternative<Error>(d); });
  EXPECT_FALSE(events->watching(tmp.path() / "small"));
}

}  // namespace
}  // namespace morvel::platform
