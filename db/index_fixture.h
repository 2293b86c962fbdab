// A fresh, migrated, unkeyed index in a temporary folder, with helpers that
// insert the rows the index tests need.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/testing/temp_dir.h"
#include "db/lib.h"

namespace morvel::db {

class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_index_with_key(path(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    conn = std::move(*opened);
  }

  std::filesystem::path path() const { return dir.path() / "index.db"; }

  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }

  int64_t count(const std::string& sql) { return conn.query_int64(sql)->value_or(-1); }

  // A folder (when missing) and a photo in it; captured may be "NULL".
  void add_photo(int64_t id, const std::string& ext = "jpg", const std::string& captured = "NULL",
                 int64_t folder = 1, int64_t mtime_ns = 0) {
    exec("INSERT OR IGNORE INTO folder (id, path, added_at) VALUES (" + std::to_string(folder) + ", '/f" +
         std::to_string(folder) + "', 0)");
    exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
         "VALUES (" + std::to_string(id) + ", " + std::to_string(folder) + ", '/f/p" + std::to_string(id) + "." + ext +
         "', 'p" + std::to_string(id) + "." + ext + "', '" + ext + "', 100, " + std::to_string(mtime_ns) + ", " +
         captured + ", 0)");
  }

  testing::TempDir dir;
  Connection conn;
};

}  // namespace morvel::db
