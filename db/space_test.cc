#include "db/space.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "db/index_fixture.h"
#include "db/settings.h"
#include "db/vector.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using Space = IndexFixture;

TEST_F(Space, PragmaIntegerReadsAllowedNamesOnly) {
  // The fixture's index has 4096-byte pages and incremental auto-vacuum, as these expectations
  // show.
  EXPECT_EQ(*pragma_integer(conn, "page_size"), 4096);
  auto stats = space_stats(conn);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->auto_vacuum, AutoVacuum::Incremental);
  EXPECT_GT(stats->page_count, 0);

  // journal_mode is on the list but answers the text "wal", so the read fails while parsing a
  // number rather than being refused.
  auto wal = pragma_integer(conn, "journal_mode");
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().text(), "PRAGMA journal_mode said wal: invalid digit found in string");

  // A name outside the list never reaches SQL.
  auto injected = pragma_integer(conn, "page_size; DROP TABLE setting");
  // The refused name ran nothing: the setting table still exists.
  ASSERT_FALSE(injected);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name = 'setting'"), 1);
  EXPECT_FALSE(pragma_integer(conn, "key"));
}

TEST_F(Space, CleanupStateReadsDamagedAsNone) {
  EXPECT_EQ(read_cleanup_state(conn).value(), std::nullopt);
  int64_t page = *pragma_integer(conn, "page_size");
  const std::pair<const char*, std::optional<CleanupState>> cases[] = {
      {"12", std::nullopt}, {"a b", std::nullopt}, {"12  4", std::nullopt}, {"-12 4", std::nullopt},
      {"12 4", CleanupState{12, 4, page}}, {"+12 4 7", CleanupState{12, 4, page}}};
  for (auto& [text, want] : cases) {
    ASSERT_TRUE(set_setting(conn, kIndexCleanup, text));
    EXPECT_EQ(read_cleanup_state(conn).value(), want) << text;
  }
}

TEST_F(Space, RecordingACleanupRaisesTheTotalByNewlyFreePages) {
  // Make free pages: fill a table, then drop it.
  exec("CREATE TABLE filler (b BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
       " INSERT INTO filler SELECT zeroblob(4000) FROM n");
  exec("DROP TABLE filler");
  int64_t free_pages = *pragma_integer(conn, "freelist_count");
  ASSERT_GT(free_pages, 60);
  // The total becomes freed_pages plus the current freelist count when that is larger: 10 with 40
  // freed and, say, 70 free pages becomes 110.
  CleanupState raised{10, 40, 0};
  ASSERT_TRUE(record_cleanup_state(conn, raised));
  EXPECT_EQ(raised.total_pages, static_cast<uint64_t>(free_pages + 40));
  // The setting is stored as "total freed".
  EXPECT_EQ(get_setting(conn, kIndexCleanup)->value(), std::to_string(free_pages + 40) + " 40");
  // 100000 already exceeds the freelist count plus 40, so it is stored unchanged.
  CleanupState kept{100000, 40, 0};
  ASSERT_TRUE(record_cleanup_state(conn, kept));
  EXPECT_EQ(get_setting(conn, kIndexCleanup)->value(), "100000 40");
}

TEST_F(Space, CheckpointEmptiesTheLog) {
  exec("INSERT INTO setting (key, value) VALUES ('a', 'b')");
  // The insert went to the write-ahead log, so its file is not empty before the checkpoint.
  ASSERT_GT(std::filesystem::file_size(path_with_suffix(path(), "-wal")), 0u);
  ASSERT_TRUE(checkpoint_wal(conn));
  EXPECT_EQ(std::filesystem::file_size(path_with_suffix(path(), "-wal")), 0u);
}

TEST_F(Space, SignaturesLoadOnlyFullRowsAndTheCacheKeysByCanonicalPath) {
  // With no embeddings the set is empty and max_id is 0.
  auto empty = load_signatures(conn, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_EQ(empty->max_id, 0);

  add_photo(3);
  add_photo(8);
  std::vector<uint8_t> bits(96);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i);
  for (int64_t id : {8, 3}) {
    auto stmt = conn.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) VALUES (?, 1, ?, x'01', 1.0)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, id).bind_blob(2, bits);
    ASSERT_TRUE(stmt->run());
  }
  auto set = load_signatures(conn, 7);
  ASSERT_TRUE(set) << set.error().text();
  // data_version is the value passed in, returned unchanged.
  EXPECT_EQ(set->data_version, 7);
  EXPECT_EQ(set->ids.size(), 2u);
  EXPECT_EQ(set->max_id, 8);
  // Two photos give 24 words, 12 per 96-byte signature. Both photos have the same bits, so
  // comparing the first signature does not depend on row order.
  ASSERT_EQ(set->bits.size(), 24u);
  EXPECT_EQ(0, std::memcmp(set->bits.data(), bits.data(), 96));

  auto stmt = conn.prepare("SELECT photo_id, codes, scale FROM photo_embedding ORDER BY photo_id");
  ASSERT_TRUE(stmt);
  // Rows come in the query's order, then nothing once the statement is done.
  auto first = next_embedding_row(*stmt);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->photo_id, 3);
  EXPECT_EQ((*first)->codes, std::vector<uint8_t>{1});
  ASSERT_TRUE(next_embedding_row(*stmt).value());
  EXPECT_EQ(next_embedding_row(*stmt).value(), std::nullopt);

  EXPECT_EQ(index_file_path(conn), std::filesystem::canonical(path()));
  auto memory = Connection::open(":memory:", Connection::Mode::ReadWrite);
  // An in-memory database has no file, so it has no path.
  EXPECT_EQ(index_file_path(*memory), std::nullopt);

  auto link = dir.path() / "link.db";
  std::filesystem::create_symlink(path(), link);
  // Counts the cache entries for the real file while holding the cache's mutex.
  auto entries_for = [&] {
    std::lock_guard lock(signature_cache().mutex);
    size_t n = 0;
    for (auto& e : signature_cache().entries) n += e.path == std::filesystem::canonical(path());
    return n;
  };
  register_signature_cache(path());
  register_signature_cache(link);
  // The symlink and the real path resolve to one canonical path, so registering both leaves one
  // entry.
  EXPECT_EQ(entries_for(), 1u);
}

// The signatures as the embeddings hold them: every photo's 96-byte bits.
std::map<int64_t, std::vector<uint8_t>> stored_signatures(Connection& conn) {
  std::map<int64_t, std::vector<uint8_t>> out;
  auto stmt = conn.prepare("SELECT photo_id, bits FROM photo_embedding");
  EXPECT_TRUE(stmt);
  // value_or(false) ends the loop on a failed step as well as at the end.
  while (stmt && stmt->step().value_or(false)) {
    Row row(*stmt);
    out[row.int64(0).value()] = row.blob(1).value();
  }
  return out;
}

std::map<int64_t, std::vector<uint8_t>> loaded_signatures(Connection& conn) {
  std::map<int64_t, std::vector<uint8_t>> out;
  auto set = load_signatures(conn, std::nullopt);
  EXPECT_TRUE(set) << set.error().text();
  if (!set) return out;
  EXPECT_EQ(set->bits.size(), set->ids.size() * kSignatureWords);
  for (size_t i = 0; i < set->ids.size(); ++i) {
    std::vector<uint8_t> bytes(kSignatureBytes);
    // Signature i starts at word i × kSignatureWords, and kSignatureBytes of it are copied.
    std::memcpy(bytes.data(), set->bits.data() + i * kSignatureWords, kSignatureBytes);
    EXPECT_TRUE(out.emplace(set->ids[i], std::move(bytes)).second) << "photo " << set->ids[i] << " twice";
  }
  return out;
}

// More photos than one chunk of the vector table holds, some embedded again
// (their old slots left invalid, new ones at the end) and some deleted (their
// slots left invalid): the set holds exactly what the embeddings hold, read
// from the chunks or, when they are not laid out as expected, row by row.
TEST_F(Space, SignaturesLoadEveryStoredEmbeddingAcrossChunks) {
  // `round` shifts every byte, so a re-embedded photo gets bits that differ from its first ones.
  auto bits_of = [](int64_t id, int round) {
    std::vector<uint8_t> bits(kSignatureBytes);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(id * 31 + static_cast<int64_t>(i) * 7 + round);
    return bits;
  };
  exec("BEGIN");
  // On a second insert for a photo, the ON CONFLICT clause replaces its bits: this is how a photo
  // is embedded again.
  auto embed = conn.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) VALUES (?1, 2, ?2, x'01', 1.0)"
                            " ON CONFLICT (photo_id) DO UPDATE SET bits = ?2");
  ASSERT_TRUE(embed);
  for (int64_t id = 1; id <= 2100; ++id) {
    add_photo(id);
    embed->bind(1, id).bind_blob(2, bits_of(id, 0));
    ASSERT_TRUE(embed->run());
    ASSERT_TRUE(embed->reset());
  }
  // Re-embeds 22 photos: ids 5, 102, … up to 2042.
  for (int64_t id = 5; id <= 2100; id += 97) {
    embed->bind(1, id).bind_blob(2, bits_of(id, 1));
    ASSERT_TRUE(embed->run());
    ASSERT_TRUE(embed->reset());
  }
  // Deletes 10 photos (ids 3, 214, … 1902). The expected count of 2090 shows that their embeddings
  // go with them.
  exec("DELETE FROM photo WHERE id % 211 = 3");
  exec("COMMIT");
  ASSERT_GT(count("SELECT count(*) FROM photo_vector_chunks"), 2);

  const auto stored = stored_signatures(conn);
  ASSERT_EQ(stored.size(), 2100u - 10u);
  EXPECT_EQ(loaded_signatures(conn), stored);

  // A storage this build does not know (here the chunk table is hidden behind
  // a temporary one of another shape): the table is read row by row instead.
  exec("CREATE TEMP TABLE photo_vector_chunks (chunk_id INTEGER PRIMARY KEY, other BLOB)");
  EXPECT_EQ(loaded_signatures(conn), stored);
}

}  // namespace
}  // namespace morvel::db
