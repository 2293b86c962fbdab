#include "bench/synthetic_index.h"

#include <random>
#include <string>
#include <vector>

#include "db/lib.h"
#include "vault/derive.h"
#include "vault/private_file.h"

namespace morvel::bench {

namespace fs = std::filesystem;

Result<void> build_synthetic_index(const fs::path& path, const vault::Key32& key, int64_t photos) {
  MORVEL_TRY(db::Connection conn, db::open_index_with_key(path, &key));
  MORVEL_TRY_VOID(conn.exec("BEGIN"));
  for (int64_t f = 1; f <= 20; ++f) {
    const db::SqlValue params[] = {f, "/photos/folder" + std::to_string(f)};
    MORVEL_TRY_VOID(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (?1, ?2, 0)", params));
  }
  MORVEL_TRY(auto photo, conn.prepare(
      "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, captured_source,"
      " width, height, hash, first_seen_at, indexed_at, faced_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 2000000, ?6, ?7, 'exif', 4032, 3024, randomblob(32), 0, 1, 1)"));
  MORVEL_TRY(auto colour, conn.prepare(
      "INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (?1, ?2, ?3, ?4, ?5)"));
  MORVEL_TRY(auto text,
             conn.prepare("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (?1, ?2, 1, 0.9)"));
  const char* exts[] = {"jpg", "jpg", "jpg", "heic", "png", "jpeg", "webp", "gif"};
  std::mt19937_64 rng(42);
  const int64_t start = 1262304000;  // 2010
  for (int64_t id = 1; id <= photos; ++id) {
    const std::string ext = exts[rng() % 8];
    const std::string name = "IMG_" + std::to_string(id) + "." + ext;
    const int64_t captured = start + static_cast<int64_t>(rng() % (15ull * 365 * 86400));
    photo.bind(1, id).bind(2, 1 + static_cast<int64_t>(rng() % 20)).bind(3, "/photos/" + name).bind(4, name);
    photo.bind(5, ext).bind(6, captured * 1000000000).bind(7, captured);
    MORVEL_TRY_VOID(photo.run());
    MORVEL_TRY_VOID(photo.reset());
    double left = 1.0;
    for (int64_t rank = 0; rank < 3; ++rank) {
      const double share = left * (0.3 + 0.4 * static_cast<double>(rng() % 100) / 100.0);
      left -= share;
      colour.bind(1, id).bind(2, rank).bind(3, static_cast<int64_t>(rng() % 0xFFFFFF)).bind(4, share);
      colour.bind(5, static_cast<int64_t>(rng() % 12));
      MORVEL_TRY_VOID(colour.run());
      MORVEL_TRY_VOID(colour.reset());
    }
    if (id % 10 == 0) {
      text.bind(1, id).bind(2, "sale ends friday " + std::to_string(id));
      MORVEL_TRY_VOID(text.run());
      MORVEL_TRY_VOID(text.reset());
    }
  }
  MORVEL_TRY_VOID(conn.exec("COMMIT"));
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<vault::Key32> make_agent_library(const fs::path& data) {
  std::error_code ec;
  fs::create_directories(data / "cache", ec);
  if (!ec) fs::create_directories(data / "models", ec);
  if (ec) return fail("making the library folder " + data.string() + ": " + ec.message());
  std::vector<uint8_t> library_key(32);
  for (size_t i = 0; i < library_key.size(); ++i) library_key[i] = static_cast<uint8_t>(i * 13 + 5);
  MORVEL_TRY_VOID(vault::write_private_file((data / "library.key").string(), library_key));
  MORVEL_TRY(auto keys, vault::derive_library_keys(library_key, vault::KeptIn::file(""), false));
  return keys.index;
}

}  // namespace morvel::bench
