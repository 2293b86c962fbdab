#include "db/sqlite.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace morvel::db {
namespace {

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
      auto dropped = Transaction::begin(*conn);  // rolled back alone
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(insert(2));
    }
    {
      auto kept = Transaction::begin(*conn);
      ASSERT_TRUE(insert(3));
      ASSERT_TRUE(kept->commit());
    }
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
  EXPECT_EQ(bad.error().text(), "no such table: nowhere");
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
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
  ins->bind_blob(1, empty).bind(2, std::string_view("it's \"quoted\"\0x", 16));
  ASSERT_TRUE(ins->run());
  auto sel = conn->prepare("SELECT b, s FROM t");
  ASSERT_TRUE(sel->step().value());
  EXPECT_FALSE(sel->column_is_null(0));
  EXPECT_TRUE(sel->column_blob(0).empty());
  EXPECT_EQ(sel->column_text(1).size(), 16u);
}

}  // namespace
}  // namespace morvel::db
