#include "agent/serve/requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "agent/serve/request_decode.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/request_loop.h"
#include "agent/upkeep/worker.h"
#include "cloud/sync.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/space.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using proto::Json;

// Runs the request loop on its own thread over a fresh index, with the
// channels in the test's hands.
class LoopHarness {
 public:
  LoopHarness() {
    index_ = dir_.file("index.db");
    auto conn = db::open_index(index_);  // migrated before the loop opens read-only
    EXPECT_TRUE(conn) << conn.error().text();
    watch_log([this](LogLevel, std::string_view, std::string_view message,
                     const std::vector<LogField>& fields) {
      std::lock_guard lock(mutex_);
      std::string text(message);
      for (const auto& [k, v] : fields) text += " " + k + "=" + v;
      log_.push_back(text);
    });
  }
  ~LoopHarness() {
    requests_tx_ = {};
    if (thread_.joinable()) thread_.join();
    watch_log(nullptr);
  }

  void start(std::function<void(RequestLoopInputs&)> adjust = {}) {
    auto [tx, rx] = make_channel<RequestItem>();
    requests_tx_ = tx;
    auto [otx, orx] = make_channel<std::string>();
    out_rx_ = std::move(orx);
    auto [sync, commands] = cloud::make_sync();
    sync_ = std::move(sync);
    sync_rx_ = std::move(commands);
    RequestLoopInputs in;
    in.index_path = index_;
    in.cache_path = dir_.file("cache");
    in.requests = std::move(rx);
    in.out = otx;
    in.write_gate = gate;
    in.cloud_sync = sync_;
    in.shortcuts = shortcuts;
    in.indexing_status = [](db::Connection&) -> Result<Json> { return Json{{"phase", "idle"}}; };
    if (adjust) adjust(in);
    thread_ = std::thread([this, in = std::move(in)]() mutable {
      result_ = run_requests(std::move(in));
      done_ = true;
    });
  }
  void send(const std::string& line) { requests_tx_.send(RequestItem::request(line)); }
  void end() { requests_tx_.send(RequestItem::end_marker()); }
  std::optional<std::string> next(std::chrono::milliseconds wait = 5000ms) {
    return out_rx_.recv_for(wait).item;
  }
  void join() { thread_.join(); }
  bool done() const { return done_; }
  int sync_changes() {
    int n = 0;
    while (auto c = sync_rx_.try_recv()) n += c->kind == cloud::SyncCommand::LocalChange;
    return n;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : log_) {
      if (l == text) return true;
    }
    return false;
  }
  const std::string& index() const { return index_; }

  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  std::shared_ptr<ShortcutState> shortcuts = std::make_shared<ShortcutState>();
  std::optional<Result<void>> result_;

 private:
  morvel::testing::TempDir dir_;
  std::string index_;
  RequestSender requests_tx_;
  proto::OutputReceiver out_rx_;
  Receiver<cloud::SyncRequest> sync_rx_;
  std::shared_ptr<cloud::Sync> sync_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST(RequestDecode, ErrorsNameWhatFailedAndWhere) {
  struct Case {
    std::string line, error, kind;
  };
  const std::vector<Case> cases = {
      {R"({"id":4})", "missing field `method` at line 1 column 8", "Data"},
      {R"({"method":"status"})", "missing field `id` at line 1 column 19", "Data"},
      {R"({"id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 12", "Data"},
      {R"({"id":"7","method":"x"})", "invalid type: string \"7\", expected i64 at line 1 column 9", "Data"},
      {R"({"id":1.5,"method":"x"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9", "Data"},
      {R"({"id":1,"method":5})", "invalid type: integer `5`, expected a string at line 1 column 18", "Data"},
      {R"({"id":1,"method":"x"} x)", "trailing characters at line 1 column 23", "Syntax"},
      {R"([1])", "invalid length 1, expected struct Request with 3 elements at line 1 column 3", "Data"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
    EXPECT_EQ(r.error().kind, c.kind) << c.line;
  }
  auto ok = decode_request(R"([3,"tags",{"limit":2}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 3);
  EXPECT_EQ(ok->method, "tags");
  EXPECT_EQ(ok->params, (Json{{"limit", 2}}));
  auto plain = decode_request(R"({"params":null,"method":"status","id":-2,"other":1}  )");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, -2);
  EXPECT_TRUE(plain->params.is_null());
}

TEST(RequestLoop, AnswersWhatItCanAndOnlyRequestsWithAnIntegerId) {
  LoopHarness h;
  h.start();
  const std::vector<std::pair<std::string, std::string>> answered = {
      {R"({"id":4})", R"({"id":4,"error":"unreadable request: missing field `method` at line 1 column 8"})"},
      {R"({"id":5,"method":"Search"})", R"({"id":5,"error":"no such method: Search"})"},
      {R"({"id":6,"method":"search"})",
       R"({"id":6,"error":"search needs different parameters: invalid type: null, expected struct SearchParams"})"},
      {R"({"id":7,"method":"status","params":[1]})", R"({"id":7,"result":{"phase":"idle"}})"},
      {R"({"id":8,"method":"explainBox"})", R"({"id":8,"result":{"explain":true}})"},
      {R"({"id":9,"method":"explainBox"})", R"({"id":9,"result":{"explain":false}})"},
      {R"({"id":10,"method":"client","params":{"role":"shell"}})", R"({"id":10,"result":null})"},
      {R"({"id":11,"method":"tags"})", R"({"id":11,"result":[]})"},
  };
  for (const auto& [line, reply] : answered) {
    h.send(line);
    EXPECT_EQ(h.next(), reply) << line;
  }
  // Not answered: no integer id to answer with; blank lines are skipped.
  for (const char* line : {R"({"method":"status"})", "not json", R"({"id":"1","method":"status"})", "   "}) {
    h.send(line);
  }
  h.send(R"({"id":12,"method":"status"})");
  EXPECT_EQ(h.next(), R"({"id":12,"result":{"phase":"idle"}})");
  EXPECT_TRUE(h.logged("unreadable request kind=Data line=1 column=8"));
  EXPECT_TRUE(h.logged("a client said what it is role=\"shell\""));
  // A client's text is quoted and escaped: it cannot start a line of its own.
  h.send(R"({"id":13,"method":"client","params":{"role":"x\nERROR forged"}})");
  EXPECT_EQ(h.next(), R"({"id":13,"result":null})");
  EXPECT_TRUE(h.logged(R"(a client said what it is role="x\nERROR forged")"));
  h.end();
  h.join();
  ASSERT_TRUE(h.result_ && *h.result_);
}

TEST(RequestLoop, QuitAnswersNullThenQuittingAndReadsNothingMore) {
  LoopHarness h;
  h.start();
  h.send(R"({"id":3,"method":"quit"})");
  h.send(R"({"id":4,"method":"status"})");
  EXPECT_EQ(h.next(), R"({"id":3,"result":null})");
  EXPECT_EQ(h.next(), R"({"event":"quitting","data":null})");
  h.join();
  EXPECT_FALSE(h.next(100ms));
  EXPECT_TRUE(h.logged("asked to quit"));
}

TEST(RequestLoop, WritesWaitForCompactingAndThenRunInArrivalOrder) {
  LoopHarness h;
  h.gate->close();
  h.start([](RequestLoopInputs& in) { in.gate_poll = 10ms; });
  h.send(R"({"id":1,"method":"explainBox"})");
  h.send(R"({"id":2,"method":"status"})");
  h.send(R"({"id":3,"method":"explainBox"})");
  EXPECT_EQ(h.next(), R"({"id":2,"result":{"phase":"idle"}})");
  EXPECT_FALSE(h.next(200ms)) << "writes must wait while compacting runs";
  EXPECT_EQ(h.sync_changes(), 0);
  EXPECT_TRUE(h.logged("a write waits for compacting to finish method=explainBox"));

  h.gate->open();
  EXPECT_EQ(h.next(), R"({"id":1,"result":{"explain":true}})");
  EXPECT_EQ(h.next(), R"({"id":3,"result":{"explain":false}})");
  EXPECT_TRUE(h.logged("compacting is over, the writes held for it go ahead writes=2"));
  EXPECT_EQ(h.sync_changes(), 2);
  h.end();
  h.join();
}

TEST(RequestLoop, WritesStillHeldAtTheEndAreAnsweredWithAnError) {
  LoopHarness h;
  h.gate->close();
  h.start([](RequestLoopInputs& in) { in.gate_poll = 10ms; });
  h.send(R"({"id":7,"method":"explainBox"})");
  h.end();
  EXPECT_EQ(h.next(), R"({"id":7,"error":"the agent is stopping; this change was not applied"})");
  h.join();
  EXPECT_TRUE(h.logged("stopping with writes still held for compacting, they are not applied writes=1"));
  EXPECT_EQ(h.sync_changes(), 0);
}

TEST(RequestLoop, OnlyWriteMethodsThatSucceedTellSync) {
  LoopHarness h;
  h.start();
  h.send(R"({"id":1,"method":"status"})");             // succeeds, reads only
  h.send(R"({"id":2,"method":"tagPhoto","params":{"id":1,"name":"x"}})");  // a write that fails
  h.send(R"({"id":3,"method":"explainBox"})");         // a write that succeeds
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.next());
  h.end();
  h.join();
  EXPECT_EQ(h.sync_changes(), 1);
}

TEST(RequestLoop, ThumbnailRequestsGoToTheThumbnailer) {
  LoopHarness h;
  h.start([](RequestLoopInputs& in) {
    in.thumbnailer = [](Receiver<ThumbnailJob> jobs, proto::OutputSender out, std::filesystem::path,
                        std::filesystem::path) {
      while (auto job = jobs.recv()) {
        proto::send_message(out, proto::Message::result(job->request_id,
                                                        Json{{"photo", job->photo_id}, {"width", job->width}}));
      }
    };
  });
  h.send(R"({"id":21,"method":"thumbnail","params":{"id":5,"width":720}})");
  EXPECT_EQ(h.next(), R"({"id":21,"result":{"photo":5,"width":720}})");
  h.end();
  h.join();
}

TEST(RequestLoop, ShortcutsComeFromTheSettingsWithDefaultsForEmptyOnes) {
  LoopHarness h;
  {
    auto rw = db::open_index(h.index());
    ASSERT_TRUE(rw);
    ASSERT_TRUE(rw->exec("INSERT INTO setting VALUES ('shortcut.search', ''), ('shortcut.voice', 'alt+KeyV')"));
  }
  h.start();
  h.end();
  h.join();
  EXPECT_EQ(h.shortcuts->search, "control+super+KeyB");
  EXPECT_EQ(h.shortcuts->voice, "alt+KeyV");
}

TEST(Hemisphere, FollowsTheMedianLatitude) {
  morvel::testing::TempDir dir;
  auto conn = db::open_index(dir.file("index.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0)"));
  auto with = [&](std::vector<double> lats) {
    EXPECT_TRUE(conn->exec("DELETE FROM photo"));
    int n = 0;
    for (double lat : lats) {
      auto st = conn->prepare(
          "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, gps_lat, first_seen_at) "
          "VALUES (1, ?, 'a', 'jpg', 1, 0, ?, 0)");
      st->bind(1, "/p/" + std::to_string(n++)).bind(2, lat);
      EXPECT_TRUE(st->run());
    }
    return resolve_hemisphere(*conn);
  };
  EXPECT_EQ(with({}), Hemisphere::North);
  EXPECT_EQ(with({-33, -30, 10, 50}), Hemisphere::North);
  EXPECT_EQ(with({-33, -30, 10}), Hemisphere::South);
  EXPECT_EQ(with({-1, 0.0, 0.0}), Hemisphere::North);
}

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvGuard() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// An index as older versions made it: no incremental auto-vacuum, so it
// needs compacting to free space by itself.
void make_non_incremental(const std::filesystem::path& index) {
  auto conn = db::open_index(index);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = NONE; VACUUM;"));
  ASSERT_EQ(db::space_stats(*conn)->auto_vacuum, db::AutoVacuum::None);
}

// Compacting through the request loop: the write that arrives meanwhile is
// held, then applied once the job has reopened the gate.
TEST(CompactThroughRequests, HeldWriteGoesThroughOnceTheIndexIsCompacted) {
  EnvGuard disk("MORVEL_FREE_DISK", "100000000000000");
  EnvGuard hold("MORVEL_COMPACT_HOLD_MS", "300");
  testing::LogCapture logs;
  morvel::testing::TempDir photos;
  UpkeepStarted upkeep;
  auto control = std::make_shared<IndexControl>();
  {
    testing::RequestLoop loop([&](RequestLoopInputs& in) {
      make_non_incremental(in.index_path);
      auto [wtx, wrx] = make_channel<IndexerWake>();
      auto started = start_upkeep(in.index_path, in.cache_path, control, in.out, wtx);
      ASSERT_TRUE(started) << started.error().text();
      upkeep = std::move(*started);
      in.upkeep = upkeep.upkeep;
      in.write_gate = upkeep.upkeep->write_gate;
      in.control = control;
    });
    EXPECT_EQ(loop.call("compact"), (Json{{"started", true}}));
    Json added = loop.call("addFolder", {{"path", photos.path().string()}});
    EXPECT_TRUE(added.contains("id")) << added.dump();

    EXPECT_FALSE(logs.with_message("a write waits for compacting to finish").empty());
    EXPECT_FALSE(logs.with_message("library compacted, it frees space by itself from now on").empty());
    EXPECT_FALSE(logs.with_message("compacting is over, the writes held for it go ahead").empty());
    EXPECT_FALSE(upkeep.upkeep->write_gate->is_closed());
    EXPECT_EQ(control->hold.load(), 0);
    EXPECT_EQ(db::space_stats(loop.db)->auto_vacuum, db::AutoVacuum::Incremental);
    EXPECT_EQ(loop.count("SELECT count(*) FROM folder"), 1);
    Json cleanup = cleanup_status_json(*upkeep.upkeep, *control);
    EXPECT_EQ(cleanup["state"], "freed");
    EXPECT_EQ(cleanup["compacted"], true);
    EXPECT_EQ(loop.call("compact"), (Json{{"error", "this library already frees space by itself"}}));
  }
  control->set_stop();
  stop_upkeep(*upkeep.upkeep);
  upkeep.worker.join();
}

}  // namespace
}  // namespace morvel::agent
