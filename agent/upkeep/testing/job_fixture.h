// For the upkeep tests: an index in a temporary folder, the worker's context
// over a connection to it (jobs run directly on the test's thread), and the
// events and wakes they send.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/upkeep/job.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"
#include "db/space.h"
#include "proto/message.h"

namespace morvel::agent::testing {

// Every "data" of the events named `name` sent since the last look.
inline std::vector<proto::Json> events_named(proto::OutputReceiver& out, const std::string& name) {
  std::vector<proto::Json> found;
  while (auto line = out.try_recv()) {
    proto::Json j = proto::Json::parse(line->text);
    if (j.contains("event") && j["event"] == name) found.push_back(j["data"]);
  }
  return found;
}

// Makes the index's free list exactly `pages` long (incremental mode: the
// surplus is given back), from a table filled and dropped.
inline void make_free_pages(db::Connection& conn, int64_t pages) {
  const int64_t page = db::pragma_integer(conn, "page_size").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE junk (b BLOB)"));
  ASSERT_TRUE(conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                           "INSERT INTO junk SELECT zeroblob(?2) FROM n",
                           std::vector<db::SqlValue>{pages + 20, page - 200}));
  ASSERT_TRUE(conn.exec("DROP TABLE junk"));
  const int64_t free = db::pragma_integer(conn, "freelist_count").value();
  ASSERT_GE(free, pages);
  if (free > pages) ASSERT_TRUE(conn.exec("PRAGMA incremental_vacuum(" + std::to_string(free - pages) + ")"));
  ASSERT_EQ(db::pragma_integer(conn, "freelist_count").value(), pages);
}

class UpkeepJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_index(index());
    ASSERT_TRUE(opened) << opened.error().text();
    conn = std::move(*opened);
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    sent = otx;
    out = std::move(orx);
    auto [wtx, wrx] = make_channel<IndexerWake>();
    wake = wtx;
    wakes = std::move(wrx);
  }

  std::filesystem::path index() const { return dir.path() / "index.db"; }
  std::filesystem::path cache() const { return dir.path() / "cache"; }

  UpkeepJobContext& job() {
    if (!context) context.emplace(UpkeepJobContext{conn, index(), cache(), state, control, sent, wake});
    return *context;
  }
  std::optional<std::string> setting(std::string_view key) { return db::get_setting(conn, key).value(); }
  int64_t count(const std::string& sql) { return conn.query_int64(sql).value().value_or(-1); }

  morvel::testing::TempDir dir;
  db::Connection conn;
  Upkeep state;
  IndexControl control;
  proto::OutputSender sent;
  proto::OutputReceiver out;
  IndexerWakeSender wake;
  Receiver<IndexerWake> wakes;
  std::optional<UpkeepJobContext> context;
};

}  // namespace morvel::agent::testing
