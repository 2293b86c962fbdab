// A freshly migrated index in a temp folder, with small helpers to add the
// folders and photos the library-content tests work on.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/sqlite.h"

namespace morvel::db::testing {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_index_with_key(dir_.path() / "index.db", nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    conn = std::move(*opened);
  }

  int64_t add_folder(const std::string& path, int64_t walk_gen = 0) {
    auto r = conn.execute("INSERT INTO folder (path, added_at, walk_gen) VALUES (?1, 0, ?2)",
                          std::vector<SqlValue>{path, walk_gen});
    EXPECT_TRUE(r) << r.error().text();
    return conn.last_insert_rowid();
  }

  // A photo at `path` in `folder`; `captured_at` orders it in memories.
  int64_t add_photo(int64_t folder, const std::string& path, std::optional<int64_t> captured_at = std::nullopt,
                    int64_t last_walk = 0) {
    std::string name = path.substr(path.rfind('/') + 1);
    auto r = conn.execute(
        "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at, "
        "last_walk, faced_at) VALUES (?1, ?2, ?3, 'jpg', 1, 0, ?4, 0, ?5, 1)",
        std::vector<SqlValue>{folder, path, name,
                              captured_at ? SqlValue(*captured_at) : SqlValue(std::monostate{}), last_walk});
    EXPECT_TRUE(r) << r.error().text();
    return conn.last_insert_rowid();
  }

  int64_t count(std::string_view sql, std::vector<SqlValue> params = {}) {
    auto r = conn.query_int64(sql, params);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? **r : -1;
  }

  // A photo's image embedding stored as the index pass stores it, with the
  // time it was embedded.
  void store_embedding(int64_t photo, std::span<const uint8_t> bits, std::span<const uint8_t> codes, double scale) {
    auto stmt = conn.prepare(
        "INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) VALUES (?1, 2, ?2, ?3, ?4)"
        " ON CONFLICT (photo_id) DO UPDATE SET model = 2, bits = ?2, codes = ?3, scale = ?4");
    ASSERT_TRUE(stmt) << stmt.error().text();
    stmt->bind(1, photo).bind_blob(2, bits).bind_blob(3, codes).bind(4, scale);
    ASSERT_TRUE(stmt->run());
    ASSERT_TRUE(conn.execute("UPDATE photo SET embedded_at = unixepoch() WHERE id = ?1", std::vector<SqlValue>{photo}));
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  Connection conn;

 private:
  morvel::testing::TempDir dir_;
};

}  // namespace morvel::db::testing
