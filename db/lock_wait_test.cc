#include "db/lock_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits up to 20 s for `done`.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two index connections on one file, as two threads of the agent hold them.
class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Connection* conn : {&first, &second}) {
      auto opened = open_index_with_key(dir.path() / "index.db", nullptr);
      ASSERT_TRUE(opened) << opened.error().text();
      *conn = std::move(*opened);
    }
    ASSERT_TRUE(first.exec("CREATE TABLE turn (who TEXT NOT NULL)"));
  }
  static Result<void> write(Connection& conn, const std::string& who) {
    return conn.execute("INSERT INTO turn (who) VALUES (?1)", std::vector<SqlValue>{who});
  }
  std::vector<std::string> turns() {
    auto stmt = first.prepare("SELECT who FROM turn ORDER BY rowid");
    if (!stmt) return {};
    return collect_rows(*stmt, [](const Row& r) { return r.text(0); }).value_or(std::vector<std::string>{});
  }

  morvel::testing::TempDir dir;
  Connection first, second;
};

// A writer that commits and begins again at once still lets in the writer
// that waited meanwhile: the waiter's write lands between its two.
TEST_F(LockWait, AWriterThatSawAWaiterLetsItInBeforeItsNextTransaction) {
  ASSERT_TRUE(first.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(write(first, "first, before"));
  const uint64_t before = lock_waits_elsewhere();
  std::atomic<bool> written{false};
  std::thread waiter([&] {
    written = static_cast<bool>(write(second, "second"));
  });
  const bool seen = eventually([&] { return lock_waits_elsewhere() != before; });
  ASSERT_TRUE(first.exec("COMMIT"));
  if (seen) let_waiting_writers_in();
  ASSERT_TRUE(first.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(write(first, "first, after"));
  ASSERT_TRUE(first.exec("COMMIT"));
  waiter.join();
  ASSERT_TRUE(seen) << "the waiting writer was never seen";
  EXPECT_TRUE(written);
  EXPECT_THAT(turns(), ElementsAre("first, before", "second", "first, after"));
}

// The waits a thread makes itself are not someone else waiting for it.
TEST_F(LockWait, AThreadsOwnWaitsAreNotCounted) {
  ASSERT_TRUE(second.exec("BEGIN IMMEDIATE"));
  const uint64_t mine = lock_waits_elsewhere();
  std::thread holder([&] {
    // The test's thread waits for this one; from here that is someone else.
    const uint64_t theirs = lock_waits_elsewhere();
    EXPECT_TRUE(eventually([&] { return lock_waits_elsewhere() != theirs; }));
    EXPECT_TRUE(second.exec("COMMIT"));
  });
  EXPECT_TRUE(write(first, "after waiting"));
  holder.join();
  EXPECT_EQ(lock_waits_elsewhere(), mine);
  EXPECT_THAT(turns(), ElementsAre("after waiting"));
}

// A lock held past the limit fails the write as SQLite's own busy does, and
// the writer can go on once it is free.
TEST_F(LockWait, AWaitEndsAtItsLimit) {
  wait_for_locks(first, std::chrono::milliseconds(30));
  ASSERT_TRUE(second.exec("BEGIN IMMEDIATE"));
  auto refused = write(first, "too late");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("database is locked"));
  ASSERT_TRUE(second.exec("COMMIT"));
  EXPECT_TRUE(write(first, "in time"));
  EXPECT_THAT(turns(), ElementsAre("in time"));
}

}  // namespace
}  // namespace morvel::db
