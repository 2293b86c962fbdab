// The built agent serving in socket mode under load and faults: a client that
// falls behind is hung up on, one client's burst does not hold another's
// request, a photo added during a long pass is listed before the pass ends,
// indexing stopped by a full disk finishes by itself once there is room, a
// start or an upgrade on a full disk names the disk, and photos read before
// picture hashes were kept get theirs. Nothing here is timed: each test
// looks at what happened in which order, with generous deadlines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/agent_env.h"
#include "agent/testing/socket_client.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"
#include "platform/testing/file_access.h"
#include "scan/testing/images.h"
#include "scan/testing/ocr_models.h"
#include "vault/derive.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::LineClient;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = MORVEL_AGENT_BINARY;

// The agent in socket mode over a data folder in a temp folder, logging to a
// file the test reads.
class ServingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_agent();
    // A file system still busy a moment after the agent ended is let go
    // once it is not: the temp folder must not keep a mount behind.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      bool gone = false;
      for (int i = 0; i < 50 && !(gone = platform::testing::unmount(*it).has_value()); ++i)
        std::this_thread::sleep_for(100ms);
      if (!gone) (void)::umount2(it->c_str(), MNT_DETACH);
    }
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path index() const { return data() / "index.db"; }
  fs::path socket() const { return dir.path() / "agent.sock"; }
  fs::path log_file() const { return dir.path() / "logs" / "agent.log"; }

  // The data folder on a file system of its own that the test can fill;
  // false (the test is then skipped) where this process may not mount.
  bool data_on_own_disk() {
    fs::create_directories(data());
    if (auto m = platform::testing::mount_tmpfs(data()); !m) return false;
    mounted_.push_back(data());
    return true;
  }

  Process start(std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.argv = {kAgent,   "--index",  index().string(),  "--cache",  (dir.path() / "cache").string(),
              "--models", models().string(), "--logs", (dir.path() / "logs").string(), "--socket",
              socket().string()};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Pipe;
    testing::isolate_agent(o, (dir.path() / "no-decoder").string(), std::move(env));
    auto p = Process::spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return std::move(*p);
  }

  // A client that has read the greeting, once the agent serves.
  std::unique_ptr<LineClient> connect() {
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      if (agent_ && agent_->try_wait()) break;
      auto client = std::make_unique<LineClient>(socket().string());
      if (client->connected() && client->read_line(10s)) return client;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the agent did not serve";
    return std::make_unique<LineClient>(socket().string());
  }
  // Starts the agent for the test, and its first client.
  std::unique_ptr<LineClient> serve(std::vector<std::pair<std::string, std::string>> env = {}) {
    agent_ = std::make_unique<Process>(start(std::move(env)));
    return connect();
  }
  void stop_agent() {
    if (!agent_) return;
    if (!agent_->reaped()) {
      agent_->kill();
      agent_->wait();
    }
    agent_.reset();
  }

  // Sends one request and gives its reply, passing over events; null when
  // none comes.
  static Json ask(LineClient& client, int64_t id, const std::string& method, const Json& params = nullptr) {
    Json line = {{"id", id}, {"method", method}};
    if (!params.is_null()) line["params"] = params;
    if (!client.send_line(line.dump())) return nullptr;
    for (;;) {
      auto got = client.read_line(60s);
      if (!got) return nullptr;
      Json reply = Json::parse(*got, nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
    }
  }
  // Asks for status until `done` holds of it; the last status read.
  Json status_when(LineClient& client, const std::function<bool(const Json&)>& done,
                   std::chrono::seconds limit = 120s) {
    Json status;
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      Json reply = ask(client, ++id_, "status");
      if (reply.is_object() && reply.contains("result")) status = reply["result"];
      if (!status.is_null() && done(status)) return status;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Whether the agent's log holds `text`, looked for until the limit.
  bool logged(const std::string& text, std::chrono::seconds limit = 60s) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      std::ifstream in(log_file());
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The key of the agent's encrypted index, as the agent derives it from the
  // library key in its file.
  vault::Key32 index_key() {
    const auto library_key = scan::testing::read_bytes(data() / "library.key");
    auto keys = vault::derive_library_keys(library_key, vault::KeptIn::file((data() / "library.key").string()), false);
    EXPECT_TRUE(keys) << (keys ? "" : keys.error().text());
    return keys ? keys->index : vault::Key32{};
  }

  // A connection of the test's own to the agent's encrypted index.
  db::Connection open_index() {
    const vault::Key32 key = index_key();
    auto conn = db::open_index_with_key(index(), &key);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    return conn ? std::move(*conn) : db::Connection();
  }

  // Puts in place of the agent's index one that an older release left at
  // `version`, encrypted with the same key, holding `photos` photos with
  // long paths.
  void make_old_index(const vault::Key32& key, uint64_t version, int photos) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db::path_with_suffix(index(), suffix));
    // Any index open registers the vector extension for the plain
    // connection below too.
    ASSERT_TRUE(db::open_index_with_key(dir.path() / "registers.db", nullptr));
    auto conn = db::Connection::open(index().string(), db::Connection::Mode::ReadWrite);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(db::apply_index_key(*conn, &key, index()));
    // Filled before it takes a write-ahead log, which would hold every page
    // a second time until a checkpoint.
    ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA foreign_keys = 1;"
                           "CREATE TABLE schema_migration (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"
                           " STRICT"));
    auto migrated = db::run_migrations(*conn, db::index_migrations().first(version), 0);
    ASSERT_TRUE(migrated) << migrated.error().text();
    ASSERT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/photos', 0)"));
    const db::SqlValue count[] = {int64_t{photos}};
    auto filled = conn->execute(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
        "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) "
        "SELECT 1, '/photos/' || printf('%0200d', i) || '.jpg', i || '.jpg', 'jpg', i, i, 0 FROM k",
        count);
    ASSERT_TRUE(filled) << filled.error().text();
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  }

  // `count` copies of one photo under other names and other bytes after the
  // picture's end, so each is a file of its own.
  static void copies(const fs::path& photo, const fs::path& folder, int count) {
    fs::create_directories(folder);
    const auto bytes = scan::testing::read_bytes(photo);
    for (int i = 0; i < count; ++i) {
      auto copy = bytes;
      copy.push_back(static_cast<uint8_t>(i));
      copy.push_back(static_cast<uint8_t>(i >> 8));
      scan::testing::write_bytes(folder / ("photo-" + std::to_string(i) + ".jpg"), copy);
    }
  }

  fs::path models() const { return dir.path() / "models"; }

  morvel::testing::TempDir dir;
  std::unique_ptr<Process> agent_;
  int64_t id_ = 1000;

 private:
  std::vector<fs::path> mounted_;
};

// Fills the disk holding `filler` with that one file, to its last byte.
void fill_disk(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 16, '\0');
  for (size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;  // no room for this much: try less
  }
  ::close(fd);
}

TEST_F(ServingTest, AClientThatFallsBehindIsHungUpOnAndWhatItSendsLaterIsNotCarriedOut) {
  auto watcher = serve();
  auto behind = connect();
  // Far more replies than the socket holds, none of them read.
  std::string burst;
  for (int i = 1; i <= 3000; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"method":"status"})" "\n";
  ASSERT_TRUE(behind->send_raw(burst));
  EXPECT_TRUE(logged("reason=it took no line for 5000 ms")) << "no client was dropped";

  // Sent after it was dropped: may be refused, must not be carried out.
  (void)behind->send_line(R"({"id":9000,"method":"rememberQuery","params":{"query":"sent too late"}})");
  while (behind->read_line(60s)) {
  }
  EXPECT_TRUE(behind->saw_eof()) << "the dropped client was left connected";

  Json history = ask(*watcher, 1, "history");
  ASSERT_TRUE(history.contains("result")) << history.dump();
  EXPECT_EQ(history["result"].dump().find("sent too late"), std::string::npos) << history.dump();
  // It can connect again and be served.
  auto again = connect();
  EXPECT_TRUE(ask(*again, 2, "status").contains("result"));
}

// While the test holds the index's write lock, the agent's one request loop
// waits on a write; meanwhile one client queues 3,000 requests and another
// one. Once the lock goes, the other client's request is served within a
// few of the burst's, not after all of them.
TEST_F(ServingTest, OneClientsBurstDoesNotHoldAnotherClientsRequest) {
  auto burst_client = serve();
  auto steady = connect();
  ASSERT_TRUE(ask(*steady, 1, "status").contains("result"));
  db::Connection holder = open_index();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));

  constexpr int kBurst = 3000;
  std::string burst = R"({"id":1,"method":"rememberQuery","params":{"query":"first"}})" "\n";
  for (int i = 2; i <= kBurst + 1; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"method":"history"})" "\n";
  ASSERT_TRUE(burst_client->send_raw(burst));
  ASSERT_TRUE(steady->send_line(R"({"id":2,"method":"rememberQuery","params":{"query":"steady"}})"));
  // The loop waits on the lock for up to 10 s; the readers queue both
  // clients' lines long before this lets it go.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(holder.exec("ROLLBACK"));

  int before_steady = 0, replies = 0;
  while (replies < kBurst + 1) {
    auto line = burst_client->read_line(120s);
    ASSERT_TRUE(line) << "the burst was not answered, " << replies << " replies";
    Json reply = Json::parse(*line, nullptr, false);
    if (!reply.contains("id")) continue;
    ++replies;
    if (reply["id"] != 1 && reply["result"].dump().find("steady") == std::string::npos) ++before_steady;
  }
  Json steady_reply;
  while (auto line = steady->read_line(60s)) {
    steady_reply = Json::parse(*line, nullptr, false);
    if (steady_reply.contains("id")) break;
  }
  EXPECT_EQ(steady_reply, (Json{{"id", 2}, {"result", {{"remembered", true}}}}));
  EXPECT_LE(before_steady, 3) << "the steady client's request waited behind the burst";
}

// With the text models, a pass over many photos lasts minutes. A folder added
// and a photo dropped into a watched folder meanwhile are listed while the
// pass has most of its photos still to read, and the pass then finishes.
TEST_F(ServingTest, PhotosAddedDuringALongPassAreListedBeforeItEnds) {
  scan::testing::put_real_ocr_models(models());
  fs::create_directories(models() / "runtime");
  fs::copy_file(MORVEL_ONNXRUNTIME_LIBRARY, models() / "runtime" / "libonnxruntime.so");
  const fs::path sign = dir.path() / "sign.jpg";
  scan::testing::magick({"-size", "640x480", "xc:white", "-font", scan::testing::kFont.string(), "-pointsize", "48",
                         "-draw", "text 40,200 'BEACH CAFE 42'", sign.string()});
  constexpr int kPhotos = 200;
  const fs::path library = dir.path() / "Pictures";
  copies(sign, library, kPhotos);
  const fs::path added = dir.path() / "Added";
  copies(sign, added, 1);

  auto client = serve();
  ASSERT_TRUE(ask(*client, 1, "addFolder", {{"path", library.string()}}).contains("result"));
  Json status = status_when(*client, [](const Json& s) { return s["phase"] == "reading"; });
  ASSERT_EQ(status["phase"], "reading") << status.dump();

  ASSERT_TRUE(ask(*client, 2, "addFolder", {{"path", added.string()}}).contains("result"));
  fs::copy_file(added / "photo-0.jpg", library / "dropped.jpg");
  status = status_when(*client, [](const Json& s) { return s["total"] == kPhotos + 2; });
  ASSERT_EQ(status["total"], kPhotos + 2) << status.dump();
  EXPECT_LT(status["texted"].get<int>(), kPhotos) << "the new photos were listed only once the pass had ended";

  status = status_when(*client, [](const Json& s) { return s["texted"] == kPhotos + 2; }, 600s);
  EXPECT_EQ(status["texted"], kPhotos + 2) << "the pass did not carry on to the end: " << status.dump();
}

// The index's disk fills while indexing runs; once room is made again,
// indexing finishes without anyone asking.
TEST_F(ServingTest, IndexingStoppedByAFullDiskFinishesByItselfOnceThereIsRoom) {
  if (!data_on_own_disk()) GTEST_SKIP() << "cannot mount a file system here";
  constexpr int kPhotos = 300;
  const fs::path library = dir.path() / "Pictures";
  scan::testing::magick({"-size", "160x120", "plasma:", (dir.path() / "one.jpg").string()});
  copies(dir.path() / "one.jpg", library, kPhotos);

  auto client = serve();
  ASSERT_TRUE(ask(*client, 1, "pause").contains("result"));
  ASSERT_TRUE(ask(*client, 2, "addFolder", {{"path", library.string()}}).contains("result"));
  Json status = status_when(*client, [](const Json& s) { return s["total"] == kPhotos; });
  ASSERT_EQ(status["total"], kPhotos) << status.dump();
  EXPECT_EQ(status["indexed"], 0) << "paused, the pass waits";
  {
    // The log of changes starts again empty, so the pass's first writes need
    // room the disk no longer has.
    db::Connection conn = open_index();
    for (int i = 0; i < 50 && fs::file_size(fs::path(index().string() + "-wal")) > 0; ++i) {
      (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      std::this_thread::sleep_for(100ms);
    }
  }
  fill_disk(data() / "filler");
  ASSERT_TRUE(ask(*client, 3, "resume").contains("result"));
  ASSERT_TRUE(logged("indexing cycle failed")) << "the full disk did not stop the pass";
  EXPECT_TRUE(logged("database or disk is full"));
  // The disk stays full a while: a cycle that a wake still waiting (the
  // start's, the folder's) would run fails as well, so only a cycle tried
  // again by itself can finish the indexing.
  std::this_thread::sleep_for(5s);

  fs::remove(data() / "filler");
  status = status_when(*client, [](const Json& s) { return s["indexed"] == kPhotos; });
  EXPECT_EQ(status["indexed"], kPhotos) << "indexing did not start again by itself: " << status.dump();
  EXPECT_EQ(status["failed"], 0) << "no photo was given up for the full disk";
}

// An agent started while the index's disk is full says which disk, leaves
// the index as it was, and starts once there is room.
TEST_F(ServingTest, AStartOnAFullDiskNamesTheDiskAndKeepsTheIndex) {
  if (!data_on_own_disk()) GTEST_SKIP() << "cannot mount a file system here";
  const fs::path library = dir.path() / "Pictures";
  fs::create_directories(library);
  {
    auto client = serve();
    ASSERT_TRUE(ask(*client, 1, "addFolder", {{"path", library.string()}}).contains("result"));
    ask(*client, 2, "quit");
    agent_->wait();
  }
  // Everything but 40 KiB: the index opens for the start's preparation, and
  // the request loop's own connections then usually find no room. Everything
  // but 36 KiB, or nothing at all: the index cannot grow its log, or not even
  // its shared-memory file. With a little room left, which of the agent's
  // threads takes it first is up to the scheduler: the start then either
  // fails naming the disk, or serves what it can (and stops once no client
  // came).
  for (uint64_t room : {uint64_t{40} << 10, uint64_t{36} << 10, uint64_t{0}}) {
    SCOPED_TRACE(room);
    fill_disk(data() / "filler");
    fs::resize_file(data() / "filler", fs::file_size(data() / "filler") - room);
    Process agent = start();
    auto out = agent.read_all(120s);
    ASSERT_TRUE(out);
    if (room == 0 || !out->status.success()) {
      EXPECT_FALSE(out->status.success());
      EXPECT_NE(out->err.find("Error: the disk holding " + data().string() + " is full"), std::string::npos)
          << out->err;
    }
    EXPECT_EQ(out->err.find("does not open with the key"), std::string::npos) << out->err;
    fs::remove(data() / "filler");
    for (const auto& entry : fs::directory_iterator(data()))
      EXPECT_EQ(entry.path().string().find(".unreadable"), std::string::npos) << entry.path();
  }
  auto client = serve();
  Json listed = ask(*client, 3, "library");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["folders"][0]["path"], library.string());
}

// An index an older release left, on a disk with room to open it but not
// for the upgrade's new lookups of its photos: the start names the disk and
// says the library was left as it was; the index opens with its key at its
// old version with every photo, and is upgraded at the first start once
// there is room.
TEST_F(ServingTest, AnUpgradeStoppedByAFullDiskNamesTheDiskAndLeavesTheLibraryAsItWas) {
  if (!data_on_own_disk()) GTEST_SKIP() << "cannot mount a file system here";
  {
    auto client = serve();
    ask(*client, 1, "quit");
    agent_->wait();
  }
  const vault::Key32 key = index_key();
  constexpr uint64_t kOld = 33;
  constexpr int kPhotos = 40000;
  make_old_index(key, kOld, kPhotos);
  if (HasFatalFailure()) return;
  auto old_and_whole = [&] {
    auto conn = db::open_index_read_only_with_key(index(), &key);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(db::schema_version(*conn).value_or(0), kOld);
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM photo")->value_or(0), kPhotos);
    EXPECT_EQ(conn->query_text("PRAGMA quick_check")->value_or(""), "ok");
  };
  old_and_whole();

  fill_disk(data() / "filler");
  fs::resize_file(data() / "filler", fs::file_size(data() / "filler") - (uint64_t{4} << 20));
  Process agent = start();
  auto out = agent.read_all(120s);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->status.success());
  const Error said = Error("database or disk is full")
                         .context("migration 34 failed")
                         .context(std::string(db::kUpgradeStopped))
                         .context("the disk holding " + data().string() + " is full");
  EXPECT_NE(out->err.find(exit_report(said)), std::string::npos) << out->err;
  old_and_whole();
  for (const auto& entry : fs::directory_iterator(data()))
    EXPECT_EQ(entry.path().string().find(".unreadable"), std::string::npos) << entry.path();

  fs::remove(data() / "filler");
  auto client = serve();
  ASSERT_TRUE(ask(*client, 2, "status").contains("result"));
  db::Connection conn = open_index();
  EXPECT_EQ(db::schema_version(conn).value_or(0), db::latest_index_version());
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value_or(0), kPhotos);
}

// Photos as a release that kept no picture hashes left them get theirs at
// the next start, from their sealed thumbnails: the very hashes the index
// pass gave them.
TEST_F(ServingTest, PhotosReadBeforePictureHashesWereKeptGetThemAtTheNextStart) {
  constexpr int kPhotos = 3;
  const fs::path library = dir.path() / "Pictures";
  fs::create_directories(library);
  for (int i = 0; i < kPhotos; ++i)
    scan::testing::magick({"-seed", std::to_string(i + 1), "-size", "640x480", "plasma:",
                           (library / ("photo-" + std::to_string(i) + ".jpg")).string()});
  auto pictures = [](db::Connection& conn) {
    return conn
        .query_text("SELECT group_concat(iif(picture_hash IS NULL, '-', hex(picture_hash)), ' ') "
                    "FROM (SELECT * FROM photo ORDER BY id)")
        ->value_or("");
  };
  std::string written;
  {
    auto client = serve();
    ASSERT_TRUE(ask(*client, 1, "addFolder", {{"path", library.string()}}).contains("result"));
    Json status = status_when(*client, [](const Json& s) { return s["indexed"] == kPhotos; });
    ASSERT_EQ(status["indexed"], kPhotos) << status.dump();
    ask(*client, 2, "quit");
    agent_->wait();
    db::Connection conn = open_index();
    written = pictures(conn);
    ASSERT_EQ(written.find('-'), std::string::npos) << written;
    ASSERT_TRUE(conn.exec("UPDATE photo SET picture_hash = NULL; DELETE FROM setting WHERE key = '" +
                          std::string(db::kPicturesHashedThrough) + "'"));
  }
  auto client = serve();
  ASSERT_TRUE(logged("photos read before picture hashes were kept have theirs hashed=3 passed_over=0"));
  db::Connection conn = open_index();
  EXPECT_EQ(pictures(conn), written);
}

}  // namespace
}  // namespace morvel::agent
