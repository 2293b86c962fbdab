// A library index for the sync tests: an unkeyed, migrated index in a folder
// of its own, with the few writes a person makes that sync carries (tags,
// memories, saved searches, synced settings) and looks at what sync left.
//
//   SyncLibrary lib;
//   int64_t photo = lib.add_photo(lib.hash(1));
//   lib.tag(photo, "Beach");
//   SyncComputer a(fake, email, quick_sync_tuning(), lib.path());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/settings.h"
#include "db/sync.h"
#include "db/tags.h"

namespace morvel::cloud::testing {

// One test's library: the constructor opens the index in a temporary folder and adds folder 1, and
// every helper records a gtest failure instead of stopping when the database refuses, so one
// failed step lets the rest of the test still run.
class SyncLibrary {
 public:
  SyncLibrary() {
    auto opened = db::open_index_with_key(path(), nullptr);
    EXPECT_TRUE(opened) << opened.error().text();
    // Only a successful open replaces conn_; a failure has already been recorded by the
    // expectation above.
    if (opened) conn_ = std::move(*opened);
    // Folder id 1 is the one add_photo writes as folder_id, so it must exist before any photo is
    // added.
    run("INSERT INTO folder (id, path, added_at) VALUES (1, '/library', 0)");
  }

  // The same file the constructor opened, so a second connection given this path sees every row
  // written here.
  std::filesystem::path path() const { return dir_.path() / "index.db"; }
  db::Connection& conn() { return conn_; }

  // A content hash of 64 hexadecimal digits, one for each n.
  static std::string hash(int n) {
    // Room for the 64 digits and the terminator; "%064x" pads with zeros, so hash(1) is 63 zeros
    // and then "1", and a negative n prints as its unsigned hex.
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
  }
  int64_t add_photo(const std::string& hash_hex) {
    // Photos are numbered by photos_, not by rowid, giving /library/1.jpg, /library/2.jpg and so
    // on, so names stay unique within this library.
    const std::string n = std::to_string(++photos_);
    // hash_hex goes in unescaped as a blob literal, so it must be an even count of hex digits, as
    // hash() gives.
    run("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash) VALUES (1, "
        "'/library/" + n + ".jpg', '" + n + ".jpg', 'jpg', 1, 0, 0, X'" + hash_hex + "')");
    // The new photo's id is the rowid of the insert just run.
    return conn_.last_insert_rowid();
  }
  void tag(int64_t photo, const std::string& name) { EXPECT_TRUE(db::tag_photo(conn_, photo, name)); }
  void untag(int64_t photo, const std::string& name) { EXPECT_TRUE(db::untag_photo(conn_, photo, name)); }
  int64_t memory(const std::string& name, const std::vector<int64_t>& photos) {
    // A fixed time stamp keeps the memory's rows the same from run to run.
    auto id = db::create_collection(conn_, name, 1700000000);
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(db::add_to_collection(conn_, *id, photos, 1700000000));
    return *id;
  }
  void save_search(const std::string& name, const std::string& query) {
    EXPECT_TRUE(db::save_search(conn_, name, query, "{}", 1700000000));
  }
  void setting(const std::string& key, const std::string& value) { EXPECT_TRUE(db::set_setting(conn_, key, value)); }

  void run(const std::string& sql) {
    auto done = conn_.exec(sql);
    EXPECT_TRUE(done) << done.error().text() << "\n" << sql;
  }
  int64_t count(const std::string& sql) {
    auto n = conn_.query_int64(sql);
    EXPECT_TRUE(n) << n.error().text();
    // -1 stands for a failed query as well as a NULL or missing value; a real count of 0 still
    // comes back as 0.
    return n && *n ? **n : -1;
  }
  std::string text(const std::string& sql) {
    auto t = conn_.query_text(sql);
    EXPECT_TRUE(t) << t.error().text();
    return t && *t ? **t : "<none>";
  }
  std::vector<std::string> tags_of(int64_t photo) {
    std::vector<std::string> out;
    auto tags = db::tags_of_photo(conn_, photo);
    EXPECT_TRUE(tags);
    if (tags) {
      // Only the names are kept, in the order tags_of_photo returns them.
      for (const auto& t : *tags) out.push_back(t.name);
    }
    return out;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    // Each row gives the text of its first column.
    auto texts = db::collect_rows(*stmt, [](const db::Row& row) { return row.text(0); });
    EXPECT_TRUE(texts) << texts.error().text();
    // A failure gives an empty list, so a test comparing lists fails on it too.
    return texts ? *texts : out;
  }
  std::vector<db::ShadowRow> shadow() {
    auto rows = db::load_sync_shadow(conn_);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::ShadowRow>{};
  }

 private:
  morvel::testing::TempDir dir_;
  db::Connection conn_;
  // How many photos add_photo has made so far; the next file name is this plus one.
  int photos_ = 0;
};

}  // namespace morvel::cloud::testing
