#include "agent/startup/prepare_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/testing/temp_dir.h"
#include "db/lib.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using Kind = PrepareOutcome::Kind;

vault::Key32 key_of(uint8_t fill) {
  vault::Key32 k;
  k.fill(fill);
  k[31] = 0x01;
  return k;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An index holding one setting; with `keep_wal` its write-ahead log is left
// full behind it, as after a crash.
void make_index(const fs::path& path, const vault::Key32* key, bool keep_wal = false) {
  auto conn = db::open_index_with_key(path, key);
  ASSERT_TRUE(conn) << conn.error().text();
  if (keep_wal) sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_TRUE(conn->exec("PRAGMA user_version = 7; INSERT INTO setting (key, value) VALUES ('k', 'v')"));
}

class PrepareIndex : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // A folder name with a quote and a byte that is not UTF-8.
  fs::path folder = dir.path() / std::string("it's \xff lib");
  fs::path index = folder / "index.db";
  fs::path cache = dir.path() / "cache";
  vault::Key32 key = key_of(0x42);
};

TEST_F(PrepareIndex, NoFileOrAnEmptyOneIsLeftAlone) {
  auto none = prepare_index(index, cache, key, false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->kind, Kind::NothingToDo);
  EXPECT_FALSE(fs::exists(index));
  write_file(index, "");
  EXPECT_EQ(prepare_index(index, cache, key, false)->kind, Kind::NothingToDo);
  EXPECT_EQ(fs::file_size(index), 0u);
}

// Folded into the file, the log of a plain index is not needed to tell it is
// one: the file alone is read, in a folder whose name holds a quote, a byte
// that is not UTF-8, and characters an SQLite URI gives meanings of its own.
TEST_F(PrepareIndex, PlainIndexWithItsLogFoldedInIsEncryptedInPlace) {
  const fs::path odd = dir.path() / std::string("it's \xff 100% #1?.db");
  make_index(odd, nullptr);
  ASSERT_FALSE(fs::exists(db::path_with_suffix(odd, "-wal")));
  auto outcome = prepare_index(odd, cache, key, false);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Kind::EncryptedNow);
  auto conn = db::open_index_with_key(odd, &key);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->query_text("SELECT value FROM setting WHERE key = 'k'")->value_or(""), "v");
}

TEST_F(PrepareIndex, PlainWalIndexIsEncryptedInPlace) {
  make_index(index, nullptr, /*keep_wal=*/true);
  ASSERT_GT(fs::file_size(db::path_with_suffix(index, "-wal")), 0u);
  // Leftovers of a crashed attempt are cleared first.
  write_file(db::path_with_suffix(index, ".encrypting"), "half a copy");
  write_file(db::path_with_suffix(index, ".encrypting-wal"), "junk");

  auto outcome = prepare_index(index, cache, key, false);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Kind::EncryptedNow);
  for (const char* suffix : {"-wal", "-shm", ".encrypting", ".encrypting-wal", ".encrypting-shm"})
    EXPECT_FALSE(fs::exists(db::path_with_suffix(index, suffix))) << suffix;

  EXPECT_FALSE(db::open_index_read_only_with_key(index, nullptr).has_value() &&
               db::open_index_read_only_with_key(index, nullptr)->query_int64("SELECT count(*) FROM setting"));
  auto conn = db::open_index_with_key(index, &key);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->query_text("SELECT value FROM setting WHERE key = 'k'")->value_or(""), "v");
  EXPECT_EQ(conn->query_int64("PRAGMA user_version")->value_or(0), 7);
  EXPECT_EQ(conn->query_int64("PRAGMA auto_vacuum")->value_or(0), 2);
  EXPECT_EQ(*db::schema_version(*conn), db::latest_index_version());
  // The vector table and its triggers came across.
  EXPECT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/f', 0);"
                         "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
                         " VALUES (1, 1, '/f/a', 'a', 'jpg', 1, 0, 0);"
                         "INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
                         " VALUES (1, 1, zeroblob(96), x'00', 1.0)"));
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM photo_vector")->value_or(0), 1);

  EXPECT_EQ(prepare_index(index, cache, key, false)->kind, Kind::EncryptedAlready);
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain database that is not a library's index (another program's, named
// by mistake) is never encrypted: the start stops, naming it, and it stays
// byte for byte as it was, its write-ahead log with it, whether the key is
// new or kept; nothing is made beside it.
TEST_F(PrepareIndex, AnotherProgramsDatabaseIsRefusedAndLeftAsItIs) {
  struct Row {
    const char* name;
    std::string sql;
    bool keep_wal;
  };
  const Row rows[] = {
      {"recipes", "CREATE TABLE recipe (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO recipe VALUES (1, 'soup')",
       false},
      {"recipes in WAL mode, their log folded in",
       "PRAGMA journal_mode = WAL; CREATE TABLE recipe (id INTEGER PRIMARY KEY, name TEXT);"
       "INSERT INTO recipe VALUES (1, 'soup')",
       false},
      {"recipes with their log not yet folded in",
       "PRAGMA journal_mode = WAL; CREATE TABLE recipe (id INTEGER PRIMARY KEY, name TEXT);"
       "INSERT INTO recipe VALUES (1, 'soup')",
       true},
      {"a photo table of another program",
       "PRAGMA user_version = 3; CREATE TABLE photo (id INTEGER PRIMARY KEY, path TEXT);"
       "CREATE TABLE folder (id INTEGER PRIMARY KEY)",
       false},
      {"no table at all", "PRAGMA page_size = 4096; VACUUM", false},
  };
  for (const Row& row : rows) {
    for (bool key_is_new : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (key_is_new ? ", a new key" : ", the kept key"));
      testing::TempDir own;
      const fs::path recipes = own.path() / "recipes.db", wal = db::path_with_suffix(recipes, "-wal");
      {
        auto conn = db::Connection::open_with_flags(recipes.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn) << conn.error().text();
        if (row.keep_wal) sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_TRUE(conn->exec(row.sql));
      }
      const std::string before = bytes_of(recipes), log_before = bytes_of(wal);
      const std::vector<std::string> files = testing::file_names(own.path());
      ASSERT_EQ(before.substr(0, 15), "SQLite format 3");
      ASSERT_EQ(fs::exists(wal), row.keep_wal);

      auto r = prepare_index(recipes, cache, key, key_is_new);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), recipes.string() +
                                      " is another program's database, not a library's index; nothing was changed: "
                                      "give --index the library's index or a path where there is none yet, and "
                                      "start again");
      EXPECT_EQ(bytes_of(recipes), before);
      EXPECT_EQ(bytes_of(wal), log_before);
      EXPECT_EQ(testing::file_names(own.path()), files) << "a file was made beside it";
    }
  }
}

TEST_F(PrepareIndex, KeptKeyThatFailsStopsAndTouchesNothing) {
  make_index(index, &key);
  auto before = fs::file_size(index);
  auto r = prepare_index(index, cache, key_of(0x43), /*key_is_new=*/false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the index at " + index.string() + " does not open with the key in the keyring");
  EXPECT_EQ(fs::file_size(index), before);
  EXPECT_FALSE(fs::exists(db::path_with_suffix(index, ".unreadable")));

  write_file(index, "0123456789");  // too short to be plain: checked with the key
  EXPECT_FALSE(prepare_index(index, cache, key, false));
}

TEST_F(PrepareIndex, LostKeySetsTheIndexAsideOnAFreeNameAndEmptiesTheCache) {
  make_index(index, &key, /*keep_wal=*/true);
  const fs::path thumb = cache / "ab" / ("ab" + std::string(62, '0') + "-360.jpg");
  write_file(thumb, "sealed");
  // Not the cache's own: they outlive the lost key.
  write_file(cache / "photo.jpg", "a photo");
  write_file(cache / "ab" / "notes.txt", "notes");
  write_file(cache / "ab" / "not-a-thumbnail.jpg", "kept");
  const vault::Key32 new_key = key_of(0x99);
  ASSERT_TRUE(fs::exists(db::path_with_suffix(index, "-wal")));

  auto first = prepare_index(index, cache, new_key, /*key_is_new=*/true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, Kind::SetAside);
  EXPECT_EQ(first->aside, db::path_with_suffix(index, ".unreadable"));
  EXPECT_TRUE(fs::exists(first->aside));
  {
    auto old = db::open_index_read_only_with_key(first->aside, &key);
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_EQ(old->query_text("SELECT value FROM setting WHERE key = 'k'")->value_or(""), "v");
  }
  EXPECT_FALSE(fs::exists(index));
  EXPECT_FALSE(fs::exists(db::path_with_suffix(index, "-wal")));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_TRUE(fs::exists(cache / "photo.jpg"));
  EXPECT_TRUE(fs::exists(cache / "ab" / "notes.txt"));
  EXPECT_TRUE(fs::exists(cache / "ab" / "not-a-thumbnail.jpg")) << "only the cache's own files go";
  // The aside file is the old index, whole: the old key still opens it.
  EXPECT_TRUE(db::open_index_read_only_with_key(first->aside, &key));

  // A second loss keeps the first aside file; no companion stays beside the
  // index (SQLite itself may already have discarded ones that are not a log).
  write_file(index, bytes_of(first->aside).substr(0, 4096));  // a page of another key's index
  write_file(db::path_with_suffix(index, "-wal"), "wal");
  write_file(db::path_with_suffix(index, "-shm"), "shm");
  auto second = prepare_index(index, cache, new_key, true);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->aside, db::path_with_suffix(index, ".unreadable.1"));
  EXPECT_TRUE(db::open_index_read_only_with_key(first->aside, &key));
  EXPECT_EQ(fs::file_size(second->aside), 4096u);
  EXPECT_FALSE(fs::exists(db::path_with_suffix(index, "-wal")));
  EXPECT_FALSE(fs::exists(db::path_with_suffix(index, "-shm")));
  // A name is free only when its companions are too.
  write_file(db::path_with_suffix(index, ".unreadable.2-shm"), "x");
  EXPECT_EQ(free_aside_path(index), db::path_with_suffix(index, ".unreadable.3"));
}

// A file of the person's named as the index by mistake (notes, a photo, a
// disk image) does not open with a new key either; it is no index, being no
// whole number of pages or having a first page that reads as no encrypted
// page does, and is neither renamed aside nor replaced, and the cache keeps
// its thumbnails.
TEST_F(PrepareIndex, AFileThatIsNoIndexIsRefusedWithANewKeyAndLeftAsItIs) {
  const fs::path thumb = cache / "ab" / ("ab" + std::string(62, '0') + "-360.jpg");
  write_file(thumb, "sealed");
  const std::string pdf = "%PDF-1.7\n", boot = "\xeb\x3c\x90mkfs.fat";
  for (const std::string& content : {std::string("0123456789"), pdf + std::string(5000, 'p'),
                                     pdf + std::string(8192 - pdf.size(), 'p'), boot + std::string(12288 - boot.size(), '\0')}) {
    write_file(index, content);
    const std::vector<std::string> files = testing::file_names(index.parent_path());
    auto r = prepare_index(index, cache, key_of(0x99), /*key_is_new=*/true);
    ASSERT_FALSE(r) << content.size();
    EXPECT_EQ(r.error().text(), index.string() +
                                    " is a file of another kind, not a library's index; nothing was changed: give "
                                    "--index the library's index or a path where there is none yet, and start again");
    EXPECT_EQ(bytes_of(index), content);
    EXPECT_EQ(testing::file_names(index.parent_path()), files);
    EXPECT_TRUE(fs::exists(thumb));
  }
}

// Whether some process waits, within `limit`, for a flock() on the file with
// this inode: the system lists a blocked lock as "-> FLOCK" in /proc/locks.
bool waits_for_lock_on(ino_t inode, std::chrono::milliseconds limit) {
  const std::string file = ":" + std::to_string(inode) + " ";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Two agents in stdio mode (which takes no lock) may start on the same plain
// index together. The one that comes second must wait for the first and then
// find the index encrypted, never work on a copy the other is still writing
// or put an empty copy over the index.
TEST_F(PrepareIndex, SecondAgentWaitsForAnEncryptionUnderWay) {
  make_index(index, nullptr);
  // The first agent, mid-way: it holds the index and has made its copy.
  int held = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const fs::path theirs = dir.path() / "theirs.db";
  {
    auto conn = db::open_index_with_key(theirs, &key);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->exec("INSERT INTO setting (key, value) VALUES ('k', 'theirs')"));
  }

  Result<PrepareOutcome> second = fail("not run");
  std::atomic<bool> done{false};
  std::thread agent([&] {
    second = prepare_index(index, cache, key, false);
    done = true;
  });
  // The second agent is seen waiting for the lock on the index (the system
  // lists it as a blocked lock on that file), and has not gone on.
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_TRUE(waits_for_lock_on(st.st_ino, std::chrono::seconds(20))) << "the second agent did not wait for the lock";
  EXPECT_FALSE(done);
  // The first agent puts its encrypted copy in place and lets go.
  fs::rename(theirs, index);
  ::close(held);
  agent.join();

  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->kind, Kind::EncryptedAlready);
  auto conn = db::open_index_with_key(index, &key);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->query_text("SELECT value FROM setting WHERE key = 'k'")->value_or(""), "theirs");
  EXPECT_FALSE(fs::exists(db::path_with_suffix(index, ".encrypting")));
}

}  // namespace
}  // namespace morvel::agent
