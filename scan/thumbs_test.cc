/*
 * Tests how the thumbnail cache recognises its own names, measures its bytes, trims to a byte cap
 * and sweeps thumbnails no photo uses. Files get chosen ages through write_file. Names are built
 * from kHash, varied by hash_of, so each number n is a distinct hash in the same "3f" prefix
 * folder. Trimming may be given a reader of the hashes in use, and sweeping reads photo hashes
 * from an index opened with db::open_index. Live ThumbnailMark objects also count as in use.
 */
#include "scan/thumbs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "platform/testing/file_access.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

// The hash is 64 lowercase hex digits, and its first two digits, "3f", name its prefix folder.
const std::string kHash = "3fa4" + std::string(60, 'b');

// A file of `bytes` bytes last accessed and modified `age` seconds ago.
fs::path write_file(const fs::path& p, size_t bytes, int age) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'x');
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  return p;
}

std::string hash_of(int n) {
  std::string h = kHash;
  // Digits 10 and 11 hold n's low and next nibble, giving 256 distinct hashes. The first two
  // digits stay "3f", so every one shares a prefix folder.
  h[10] = "0123456789abcdef"[n % 16];
  h[11] = "0123456789abcdef"[n / 16 % 16];
  return h;
}

fs::path thumbnail(const fs::path& cache, int n, int width = 360) {
  const std::string h = hash_of(n);
  // This builds the same layout as thumbnail_path, from a hex string instead of bytes.
  return cache / h.substr(0, 2) / (h + "-" + std::to_string(width) + ".jpg");
}

TEST(CacheNamesTest, OnlyTheCachesOwnNamesAreItsFiles) {
  // A cache file is either "{prefix}/{64 hex}-{width}.jpg", with the prefix equal to the hash's
  // first two digits, or the flat "{hash}.jpg" at the top. Uppercase, wrong folders, empty widths
  // and deeper nesting are all rejected.
  const std::pair<std::string, bool> files[] = {
      {"3f/" + kHash + "-360.jpg", true},
      {"3f/" + kHash + "-2048.jpg", true},
      {kHash + ".jpg", true},
      {"3f/" + kHash + ".jpg", false},        // the old layout lived at the top
      {"ab/" + kHash + "-360.jpg", false},    // in the wrong sub-folder
      {kHash + "-360.jpg", false},            // not in its sub-folder
      {"3f/" + kHash + "-360.JPG", false},
      {"3f/" + kHash.substr(1) + "-360.jpg", false},
      {"3f/" + kHash + "-.jpg", false},
      {"3F/" + std::string("3FA4") + std::string(60, 'B') + "-360.jpg", false},
      {"IMG_0001.jpg", false},
      {"3f/sub/" + kHash + "-360.jpg", false},
  };
  for (const auto& [name, own] : files) EXPECT_EQ(is_cache_file(name), own) << name;

  // A temporary is a cache name, or its ".seal" form, followed by ".{number}-{number}.part". A
  // missing or non-numeric counter is rejected.
  const std::pair<std::string, bool> temporaries[] = {
      {"3f/" + kHash + "-360.jpg.4242-17.part", true},
      {"3f/" + kHash + "-360.seal.4242-17.part", true},
      {kHash + ".seal.1-0.part", true},
      {"3f/" + kHash + "-360.jpg.part", false},
      {"3f/" + kHash + "-360.jpg.42-x.part", false},
      {"3f/holiday.jpg.42-1.part", false},
      {"download.part", false},
  };
  for (const auto& [name, own] : temporaries) EXPECT_EQ(is_cache_temporary(name), own) << name;
}

TEST(TrimThumbnailCacheTest, TheLeastRecentlyAccessedGoFirstAndTheBytesFreedAreGiven) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  // The ages run 1000, 990 and so on down to 910 seconds, so file 0 is the oldest and file 9 the
  // youngest.
  for (int i = 0; i < 10; ++i) write_file(thumbnail(cache, i), 1000, 1000 - i * 10);  // 0 is the oldest
  EXPECT_EQ(thumbnail_cache_bytes(cache), 10'000u);
  EXPECT_EQ(trim_thumbnail_cache(cache, 10'000), 0u) << "at the limit nothing goes";
  // Cutting 10000 bytes to 5000 removes files 0 to 4, the five oldest, and returns the 5000 bytes
  // freed.
  EXPECT_EQ(trim_thumbnail_cache(cache, 5'000), 5'000u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(thumbnail(cache, i)), i >= 5) << i;
  EXPECT_EQ(trim_thumbnail_cache(cache, 0), 5'000u);
  EXPECT_EQ(thumbnail_cache_bytes(cache), 0u);
  // A cache folder that does not exist frees nothing and is not an error.
  EXPECT_EQ(trim_thumbnail_cache(dir.path() / "missing", 0), 0u);
}

TEST(TrimThumbnailCacheTest, AMistakenCacheFolderLosesNothingButTheCachesOwnFiles) {
  morvel::testing::TempDir dir;
  const fs::path folder = dir.path() / "Pictures";
  const fs::path photo = write_file(folder / "IMG_0001.jpg", 500, 5000);
  const fs::path nested = write_file(folder / "3f" / "holiday.jpg", 500, 5000);
  const fs::path document = write_file(folder / "notes.txt", 500, 5000);
  const fs::path old = write_file(folder / (kHash + ".jpg"), 100, 4000);
  const fs::path own = write_file(thumbnail(folder, 1), 100, 3000);
  // The stale temporary is an hour old, but the live one is a second old, so a writer may still be
  // filling it.
  const fs::path stale_part = write_file(fs::path(thumbnail(folder, 2).string() + ".77-3.part"), 100, 3600);
  const fs::path live_part = write_file(fs::path(thumbnail(folder, 3).string() + ".77-4.part"), 100, 1);
  fs::create_symlink(photo, thumbnail(folder, 4));

  // The 400 counted bytes are the flat file, the own thumbnail and both temporaries. The photo,
  // the nested photo, the notes and the link are not counted.
  EXPECT_EQ(thumbnail_cache_bytes(folder), 400u);
  // Trimming to 0 frees 300 bytes: the flat file, the own thumbnail and the stale temporary. The
  // live temporary is kept.
  EXPECT_EQ(trim_thumbnail_cache(folder, 0), 300u);
  for (const fs::path& kept : {photo, nested, document, live_part}) EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const fs::path& gone : {old, own, stale_part}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(thumbnail(folder, 4))) << "links are not the cache's files";
}

// Files under the cache's names that another account owns were not written
// by this agent (root's cache may hold what `cp -a` brought, or another
// account's prefix folder): they are not measured, sealed, trimmed or swept.
TEST(TrimThumbnailCacheTest, AnotherAccountsFilesUnderTheCachesNamesAreNotTheCaches) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  const fs::path own = write_file(thumbnail(cache, 1), 100, 5000);
  const fs::path theirs[] = {write_file(thumbnail(cache, 2), 100, 5000),
                             write_file(cache / (hash_of(3) + ".jpg"), 100, 5000),
                             write_file(fs::path(thumbnail(cache, 4).string() + ".77-3.part"), 100, 5000),
                             write_file(cache / "ab" / ("ab" + kHash.substr(2) + "-360.jpg"), 100, 5000)};
  // Handing files away needs root, so without it the whole test is skipped.
  for (const fs::path& p : theirs)
    if (!platform::testing::give_to_another_account(p)) GTEST_SKIP() << platform::testing::kOnlyRootGives;
  // The "ab" prefix folder itself also becomes another account's.
  platform::testing::give_to_another_account(cache / "ab");
  auto conn = db::open_index(dir.path() / "index.db");
  ASSERT_TRUE(conn) << conn.error().text();

  EXPECT_EQ(thumbnail_cache_bytes(cache), 100u);
  EXPECT_EQ(cache_thumbnails(cache), std::vector<fs::path>{own});
  EXPECT_TRUE(stale_cache_temporaries(cache).empty());
  // Only the account's own thumbnail is old and unused by any photo, so the sweep deletes just
  // that one.
  EXPECT_EQ(sweep_thumbnails(*conn, cache)->deleted, 1u);
  // The sweep removed it, so it is written again to give trim something of its own to take.
  write_file(own, 100, 5000);
  EXPECT_EQ(trim_thumbnail_cache(cache, 0), 100u);
  for (const fs::path& p : theirs) EXPECT_TRUE(fs::exists(p)) << p;
}

// The hash bytes a cache name's 64 digits stand for.
std::vector<uint8_t> hash_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// With the hashes in use, the cap takes what no photo shows first (young or
// old, the flat layout's too), and only then the oldest of the rest.
TEST(TrimThumbnailCacheTest, ThumbnailsNoPhotoUsesGoBeforeAnyInUse) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  // Hashes 1 to 3 are in use; 4 and 5 are not.
  const HashSet in_use = {hash_bytes(hash_of(1)), hash_bytes(hash_of(2)), hash_bytes(hash_of(3))};
  const fs::path used_oldest = write_file(thumbnail(cache, 1), 100, 9000);
  const fs::path used_old = write_file(thumbnail(cache, 2, 720), 100, 8000);
  const fs::path used_new = write_file(thumbnail(cache, 3), 100, 100);
  const fs::path unused_young = write_file(thumbnail(cache, 4), 100, 5);
  const fs::path unused_young_wide = write_file(thumbnail(cache, 4, 720), 100, 5);
  const fs::path flat = write_file(cache / (hash_of(5) + ".jpg"), 100, 10);

  const auto read_in_use = [&]() -> Result<HashSet> { return in_use; };

  // There are 600 bytes against a cap of 300. Both widths of the unused hash 4 and the flat file
  // for hash 5 go first, though they are the youngest, freeing 300.
  EXPECT_EQ(trim_thumbnail_cache(cache, 300, read_in_use), 300u);
  for (const fs::path& kept : {used_oldest, used_old, used_new}) EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const fs::path& gone : {unused_young, unused_young_wide, flat}) EXPECT_FALSE(fs::exists(gone)) << gone;
  // Past what nothing uses, the oldest in use go, as without the hashes.
  EXPECT_EQ(trim_thumbnail_cache(cache, 100, read_in_use), 200u);
  EXPECT_TRUE(fs::exists(used_new));
}

// The index goes on while a cap is set: a thumbnail it places while the
// hashes in use are read (under a mark made after the marks were read, for
// a photo not yet committed) is in neither, and must not be taken for one
// no photo uses. The hashes are read only for a cache over its cap, and a
// reading that fails deletes nothing.
TEST(TrimThumbnailCacheTest, AThumbnailPlacedWhileTheHashesAreReadIsKept) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  const fs::path used = write_file(thumbnail(cache, 1), 100, 9000);
  const fs::path unused = write_file(thumbnail(cache, 2), 100, 8000);
  fs::path placed;
  int readings = 0;
  const auto read_while_indexing = [&]() -> Result<HashSet> {
    ++readings;
    HashSet in_use = {hash_bytes(hash_of(1))};
    placed = write_file(thumbnail(cache, 3), 100, 0);
    return in_use;
  };

  // The 200 bytes are already within the cap of 200, so the reader is never called.
  EXPECT_EQ(trim_thumbnail_cache(cache, 200, read_while_indexing), 0u);
  EXPECT_EQ(readings, 0) << "under its cap the cache needs no hashes";
  // A cap of 0 needs the hashes; the reader fails, the error is passed back, and all 200 bytes
  // remain.
  auto failed = trim_thumbnail_cache(cache, 0, []() -> Result<HashSet> { return fail("the index is locked"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the index is locked");
  EXPECT_EQ(thumbnail_cache_bytes(cache), 200u);

  // Reading places a new file, yet only the unused thumbnail is deleted, 100 bytes, and the reader
  // runs once.
  EXPECT_EQ(trim_thumbnail_cache(cache, 100, read_while_indexing), 100u);
  EXPECT_EQ(readings, 1);
  EXPECT_TRUE(fs::exists(used));
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_TRUE(fs::exists(placed)) << "placed while the hashes were read";
}

TEST(SweepThumbnailsTest, OnlyTheCachesOwnThumbnailsThatNoPhotoUsesGoOnceAMinuteOld) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  auto conn = db::open_index(dir.path() / "index.db");
  ASSERT_TRUE(conn) << conn.error().text();
  // One photo, whose hash is hash 1, makes that hash in use through the index.
  ASSERT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0)"));
  ASSERT_TRUE(conn->execute("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash) "
                            "VALUES (1, '/p/a.jpg', 'a.jpg', 'jpg', 1, 0, 0, ?1)",
                            std::vector<db::SqlValue>{hash_bytes(hash_of(1))}));
  // While this mark lives, hash 5 counts as in use even though no photo row has it.
  std::optional<ThumbnailMark> open_batch(std::in_place, hash_bytes(hash_of(5)));

  const fs::path used = write_file(thumbnail(cache, 1), 100, 100000);
  const fs::path unused_old = write_file(thumbnail(cache, 2, 720), 300, 61);
  const fs::path unused_young = write_file(thumbnail(cache, 3), 100, 30);
  const fs::path flat_old = write_file(cache / (hash_of(4) + ".jpg"), 50, 120);
  const fs::path marked = write_file(thumbnail(cache, 5), 100, 1000);
  const fs::path part = write_file(fs::path(thumbnail(cache, 6).string() + ".77-3.part"), 100, 100000);
  const fs::path deep = write_file(cache / hash_of(7).substr(0, 2) / "x" / (hash_of(7) + "-360.jpg"), 100, 100000);
  const fs::path notes = write_file(cache / "notes.txt", 100, 100000);
  const fs::path outside = write_file(dir.path() / (hash_of(8) + "-360.jpg"), 100, 100000);
  fs::create_directories(thumbnail(cache, 8).parent_path());
  fs::create_symlink(outside, thumbnail(cache, 8));

  auto swept = sweep_thumbnails(*conn, cache);
  ASSERT_TRUE(swept) << swept.error().text();
  // The two old unused thumbnails, 300 and 50 bytes, are deleted. The 30-second-old one is counted
  // as later. The marked one, the temporary, the nested file, the notes and the link target are
  // untouched.
  EXPECT_EQ(*swept, (SweepCounts{.deleted = 2, .bytes = 350, .later = 1}));
  for (const fs::path& kept : {used, unused_young, marked, part, deep, notes, outside})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const fs::path& gone : {unused_old, flat_old}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(thumbnail(cache, 8))) << "links are never followed nor removed";

  // Once the batch is over its thumbnails are like any other.
  open_batch.reset();
  // At 60 seconds the formerly young thumbnail is old enough, and with the mark gone hash 5 is
  // unused too, so 100 + 100 bytes go.
  write_file(unused_young, 100, 60);
  swept = sweep_thumbnails(*conn, cache);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, (SweepCounts{.deleted = 2, .bytes = 200, .later = 0}));
  EXPECT_TRUE(fs::exists(used));
}

TEST(SweepThumbnailsTest, AHashStaysInUseWhileAnyMarkOnItLives) {
  morvel::testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  auto conn = db::open_index(dir.path() / "index.db");
  ASSERT_TRUE(conn);
  write_file(thumbnail(cache, 9), 100, 1000);
  std::optional<ThumbnailMark> first(std::in_place, hash_bytes(hash_of(9)));
  // Copying a mark adds a second hold on the same hash, so dropping one copy keeps the hash in
  // use.
  std::optional<ThumbnailMark> copy = first;  // two batches placed the same content
  first.reset();
  EXPECT_EQ(sweep_thumbnails(*conn, cache)->deleted, 0u);
  copy.reset();
  EXPECT_EQ(sweep_thumbnails(*conn, cache)->deleted, 1u);
}

// Each call consumes two digits and yields a byte, in either letter case. At the end of the text
// it succeeds with an empty value. A bad digit or a lone trailing digit is an error.
TEST(NextHexByteTest, ReadsPairsUntilTheEndOrABadPair) {
  std::string_view text = "0aff";
  EXPECT_EQ(**next_hex_byte(text), 10);
  EXPECT_EQ(**next_hex_byte(text), 255);
  EXPECT_FALSE(*next_hex_byte(text)) << "the end";
  std::string_view bad = "0g";
  EXPECT_FALSE(next_hex_byte(bad));
  std::string_view upper = "Ab";
  EXPECT_EQ(**next_hex_byte(upper), 0xab);
  std::string_view odd = "a";
  EXPECT_FALSE(next_hex_byte(odd));
}

}  // namespace
}  // namespace morvel::scan
