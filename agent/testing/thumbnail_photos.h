// Photo rows for thumbnail tests: one folder, and photos with a path, a
// content hash (or none yet), a stored size and an orientation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "db/sqlite.h"

namespace morvel::agent::testing {

class PhotoRows {
 public:
  explicit PhotoRows(db::Connection& conn) : conn_(conn) {
    EXPECT_TRUE(conn_.exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/photos', 0)"));
  }

  // A 32-byte content hash whose bytes are all `n`.
  static std::vector<uint8_t> hash(uint8_t n) { return std::vector<uint8_t>(32, n); }

  int64_t add(const std::filesystem::path& path, const std::optional<std::vector<uint8_t>>& hash, int64_t width,
              int64_t height, int64_t orientation) {
    auto st = conn_.prepare(
        "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash, width, height, "
        "orientation) VALUES (1, ?1, ?2, ?3, 1, 0, 0, ?4, ?5, ?6, ?7)");
    EXPECT_TRUE(st) << st.error().text();
    st->bind(1, path.string()).bind(2, path.filename().string()).bind(3, path.extension().string());
    if (hash) st->bind_blob(4, *hash);
    else st->bind_null(4);
    st->bind(5, width).bind(6, height).bind(7, orientation);
    EXPECT_TRUE(st->run());
    return conn_.last_insert_rowid();
  }

 private:
  db::Connection& conn_;
};

}  // namespace morvel::agent::testing
