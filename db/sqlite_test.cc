/*
 * Tests for the SQLite wrapper. Each test opens a fresh read-write database in a temporary
 * directory and checks one behaviour: commit and rollback, nested transactions, error text, empty
 * results, blob and text round trips, typed row reads, rejected paths, or interruption from
 * another thread. Calls answer a result that either holds a value or holds an error whose text the
 * tests compare exactly.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/testing/temp_dir.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

// Each transaction lives only in its block, so leaving the block without commit() is what undoes
// its insert.
TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER) STRICT"));
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?)", std::vector<SqlValue>{int64_t{1}}));
  }
  // The first block's insert of 1 was undone when its transaction was destroyed uncommitted, so
  // the table is empty here.
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM t")->value(), 0);
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?)", std::vector<SqlValue>{int64_t{2}}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(conn->query_int64("SELECT v FROM t")->value(), 2);
}

TEST(Sqlite, NestedTransactionIsPartOfTheOuterOne) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)"));
  auto insert = [&](int64_t v) { return conn->execute("INSERT INTO t VALUES (?)", std::vector<SqlValue>{v}); };
  {
    auto outer = Transaction::begin(*conn);
    ASSERT_TRUE(insert(1));
    {
      // The outer transaction is still open, so this one nests inside it and, uncommitted, undoes
      // only the insert of 2.
      auto dropped = Transaction::begin(*conn);  // rolled back alone
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(insert(2));
    }
    {
      auto kept = Transaction::begin(*conn);
      ASSERT_TRUE(insert(3));
      ASSERT_TRUE(kept->commit());
    }
    // Committing the inner one leaves the outer transaction open; rows 1 and 3 are visible, 2 is
    // gone.
    EXPECT_TRUE(conn->in_transaction());
    EXPECT_EQ(*conn->query_text("SELECT group_concat(v) FROM t"), std::optional<std::string>("1,3"));
  }
  // The outer transaction was never committed: the kept savepoint goes too.
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM t")->value(), 0);
}

TEST(Sqlite, ErrorsCarrySqliteMessageAndMissingRowIsNothing) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn);
  auto bad = conn->exec("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  // The text is compared exactly, so the wrapper must pass SQLite's message through with nothing
  // added.
  EXPECT_EQ(bad.error().text(), "no such table: nowhere");
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  // A query that finds no row succeeds with an empty optional, which is how "no row" differs from
  // a failed query.
  auto none = conn->query_text("SELECT v FROM t");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Sqlite, BlobsAndTextRoundTrip) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (b BLOB, s TEXT)"));
  auto ins = conn->prepare("INSERT INTO t VALUES (?, ?)");
  std::vector<uint8_t> empty;
  // The explicit length of 16 keeps the embedded zero byte and the bytes after it; the size check
  // below shows none were cut off at the zero.
  ins->bind_blob(1, empty).bind(2, std::string_view("it's \"quoted\"\0x", 16));
  ASSERT_TRUE(ins->run());
  auto sel = conn->prepare("SELECT b, s FROM t");
  ASSERT_TRUE(sel->step().value());
  const Row row(*sel);
  // A zero-length blob is stored as a value, not as NULL.
  EXPECT_FALSE(row.is_null(0));
  EXPECT_TRUE(row.blob(0)->empty());
  EXPECT_EQ(row.text(1)->size(), 16u);
}

TEST(Sqlite, RowsAreReadTypedAndAWrongTypeIsAnError) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (n INTEGER, r REAL, s TEXT); "
                         "INSERT INTO t VALUES (1, 1.5, 'a'), (2, 2, NULL), (3, NULL, 'c')"));
  auto stmt = conn->prepare("SELECT n, r, s FROM t ORDER BY n");
  struct Read {
    int64_t n;
    std::optional<double> r;
    std::optional<std::string> s;
  };
  auto rows = collect_rows(*stmt, [](const Row& row) -> Result<Read> {
    Read read;
    MORVEL_TRY(read.n, row.int64(0));
    MORVEL_TRY(read.r, row.opt_real(1));
    MORVEL_TRY(read.s, row.opt_text(2));
    return read;
  });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].r, 2.0);  // a whole number in a REAL column widens
  EXPECT_FALSE((*rows)[1].s);
  EXPECT_FALSE((*rows)[2].r);

  // NULL where a value must be, or text where a number must be, stops the read.
  auto again = conn->prepare("SELECT s FROM t ORDER BY n");
  // The second row's s is NULL, so text() fails there and collect_rows stops and reports that
  // failure, naming type, index and column.
  auto texts = collect_rows(*again, [](const Row& row) { return row.text(0); });
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().text(), "Invalid column type Null at index: 0, name: s");
  auto numbers = conn->prepare("SELECT s FROM t WHERE n = 1");
  // Column s holds 'a' on row 1, so reading it as an integer is an error rather than a conversion.
  auto first = first_row(*numbers, [](const Row& row) { return row.int64(0); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Invalid column type Text at index: 0, name: s");
  auto none = conn->prepare("SELECT n FROM t WHERE n > 9");
  // No row matches, so first_row succeeds holding nullopt instead of failing.
  EXPECT_EQ(first_row(*none, [](const Row& row) { return row.int64(0); }).value(), std::nullopt);
}

TEST(Sqlite, APathWithAZeroByteIsRefusedInEveryOpen) {
  testing::TempDir dir;
  // The path has a zero byte after "a"; both open modes must refuse it.
  const std::string path = dir.file("a") + std::string("\0b.db", 5);
  for (auto open : {+[](const std::string& p) { return Connection::open(p, Connection::Mode::ReadWrite); },
                    +[](const std::string& p) { return Connection::open(p, Connection::Mode::ReadOnly); }}) {
    auto conn = open(path);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "the path holds a zero byte");
  }
  // Nothing exists at the part before the zero byte, so the open was refused before any file was
  // made.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST(Sqlite, InterruptStopsAStatementRunningOnAnotherThread) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.file("t.db"), Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn);
  std::atomic<bool> done{false};
  // Interrupting repeatedly covers the case where an interrupt lands before the query has started.
  std::thread watcher([&] {
    // Interrupts until the endless query has given up.
    while (!done) {
      conn->interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The recursive query has no end condition, so only an interrupt can stop it.
  auto ran = conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  done = true;
  // Joining before the assertions matters: a failing ASSERT returns early, and a std::thread
  // destroyed while joinable terminates the program.
  watcher.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "interrupted");
}

}  // namespace
}  // namespace morvel::db
