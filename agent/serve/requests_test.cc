/*
 * Drives the request loop end to end through the RequestLoop harness: each test sends request
 * lines, some with a client route, and reads back the reply and event lines the loop writes, in
 * order. A callback can change the Services before the loop starts, and the options can shorten
 * gate_poll and release_pages_after so that timed paths finish in milliseconds. LogCapture records
 * the loop's log lines so that tests can check them, and sync_changes counts the writes reported
 * to sync. The last tests use a real index for the hemisphere and compacting paths.
 */
#include "agent/serve/requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "agent/serve/hemisphere.h"
#include "agent/companion/shortcut_state.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/request_loop.h"
#include "agent/upkeep/worker.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/space.h"
#include "search/lib.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using proto::Json;
using testing::RequestLoop;

TEST(RequestLoop, AnswersWhatItCanAndOnlyRequestsWithAnIntegerId) {
  testing::LogCapture log;
  RequestLoop loop;
  // Each pair is a line and its exact reply. {"id":4} gives up its id but not its method, so it is
  // answered with the decoder's message and position. "Search" shows that method names match case
  // by case. status ignores its params [1]. The two explainBox replies differ, true then false, so
  // each call changes what the next one sees. [12,"status"] is the array form.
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
      {R"([12,"status"])", R"({"id":12,"result":{"phase":"idle"}})"},
  };
  // Sending and then reading in lockstep answers each request before the next is sent, so each
  // reply pairs with its own line.
  for (const auto& [line, reply] : answered) {
    loop.send(line);
    EXPECT_EQ(loop.next_text(), reply) << line;
  }
  // Not answered: no integer id to answer with.
  for (const char* line : {R"({"method":"status"})", "not json", R"({"id":"1","method":"status"})", R"([1])"}) {
    loop.send(line);
  }
  // Id 13 comes back as the very next reply: none of the four lines above produced one, and the
  // loop carried on after all of them.
  loop.send(R"({"id":13,"method":"status"})");
  EXPECT_EQ(loop.next_text(), R"({"id":13,"result":{"phase":"idle"}})");
  // kind is Data for valid JSON that lacks a field and Syntax for text that is not JSON, each with
  // the decoder's line and column.
  EXPECT_TRUE(log.saw("unreadable request kind=Data line=1 column=8"));
  EXPECT_TRUE(log.saw("unreadable request kind=Syntax line=1 column=2"));
  EXPECT_TRUE(log.saw("a client said what it is role=\"shell\""));
  // A client's text is quoted and escaped: it cannot start a line of its own.
  loop.send(R"({"id":14,"method":"client","params":{"role":"x\nERROR forged"}})");
  EXPECT_EQ(loop.next_text(), R"({"id":14,"result":null})");
  EXPECT_TRUE(log.saw(R"(a client said what it is role="x\nERROR forged")"));
  // end sends the end marker and join waits for the loop thread. result holds run_requests'
  // return, which must be a success for a normal end.
  loop.end();
  loop.join();
  ASSERT_TRUE(loop.result() && *loop.result());
}

// Each reply goes back beside the request to the client that sent it, in
// either form, with the client's own id.
TEST(RequestLoop, RepliesGoToTheClientThatAskedInBothForms) {
  RequestLoop loop;
  // Both clients use ids 7 and 8, so only the route tells the replies apart. Client 2's id 8 has
  // no method and gets the decode error.
  loop.send(R"([7,"status"])", proto::Route{1});
  loop.send(R"({"id":7,"method":"tags"})", proto::Route{2});
  loop.send(R"({"id":8})", proto::Route{2});
  loop.send(R"([8,"nothing"])", proto::Route{1});
  // Each client's replies come in the order it asked; the two clients take
  // turns, so how their replies interleave is not fixed.
  const std::map<uint64_t, std::vector<std::string>> expected = {
      {1, {R"({"id":7,"result":{"phase":"idle"}})", R"({"id":8,"error":"no such method: nothing"})"}},
      {2,
       {R"({"id":7,"result":[]})", R"({"id":8,"error":"unreadable request: missing field `method` at line 1 column 8"})"}},
  };
  std::map<uint64_t, std::vector<std::string>> got;
  // The four replies are grouped by the client in reply_to, so the check holds however the two
  // clients' replies interleave. A line without a route fails it.
  for (int i = 0; i < 4; ++i) {
    auto line = loop.next();
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->reply_to) << line->text;
    got[line->reply_to->client].push_back(line->text);
  }
  EXPECT_EQ(got, expected);
}

// Whatever one request's work throws fails that request alone: it is
// answered and logged, and the loop serves the next one (an exception once
// ended the agent for every client).
TEST(RequestLoop, ARequestThatThrowsFailsAloneAndTheLoopServesOn) {
  testing::LogCapture log;
  std::function<void()> thrower;
  auto slot = std::make_shared<search::TextTowerSlot>();
  // The text tower loader is replaced by one that calls the current thrower, so each search
  // request raises whichever case is being tested.
  RequestLoop loop([&](Services& s) {
    s.search.text_tower_slot = slot;
    s.search.load_text_tower = [&](const std::filesystem::path&) -> std::shared_ptr<search::TextTower> {
      thrower();
      return nullptr;
    };
  });
  // A std::length_error from resize past max_size, whose what() text appears in the reply;
  // std::bad_alloc, shown as "out of memory"; and an int, which is no std::exception and gets a
  // fixed text.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { std::vector<uint32_t>().resize(std::numeric_limits<size_t>::max()); }, "vector::_M_default_append"},
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw 7; }, "an exception of no known kind"},
  };
  int64_t id = 0;
  for (const auto& [throws, what] : cases) {
    thrower = throws;
    // Odd ids are searches that throw. Each is followed by an even-id status that must be answered
    // normally, which shows the loop serves on after every failure.
    loop.send(R"({"id":)" + std::to_string(++id) + R"(,"method":"search","params":{"query":"beach"}})");
    EXPECT_EQ(loop.next_text(),
              R"({"id":)" + std::to_string(id) + R"(,"error":"the request failed: )" + what + R"("})");
    EXPECT_TRUE(log.saw("a request threw; it failed alone and the agent serves on method=search "
                        "error=the request failed: " + what))
        << what;
    loop.send(R"({"id":)" + std::to_string(++id) + R"(,"method":"status"})");
    EXPECT_EQ(loop.next_text(), R"({"id":)" + std::to_string(id) + R"(,"result":{"phase":"idle"}})");
  }
  loop.end();
  loop.join();
  ASSERT_TRUE(loop.result() && *loop.result());
}

TEST(RequestLoop, QuitAnswersNullThenQuittingAndReadsNothingMore) {
  testing::LogCapture log;
  RequestLoop loop;
  // quit comes from route 4. The status sent right behind it is queued but must never be answered.
  loop.send(R"({"id":3,"method":"quit"})", proto::Route{4});
  loop.send(R"({"id":4,"method":"status"})");
  auto reply = loop.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"({"id":3,"result":null})");
  EXPECT_EQ(reply->reply_to, proto::Route{4});
  auto quitting = loop.next();
  ASSERT_TRUE(quitting);
  // The quitting event carries no reply_to, because events are not addressed to one client.
  EXPECT_EQ(quitting->text, R"({"event":"quitting","data":null})");
  EXPECT_FALSE(quitting->reply_to);
  loop.join();
  // Nothing arrives within 100 ms after the loop has ended, so the status with id 4 was never
  // read.
  EXPECT_FALSE(loop.next(100ms));
  EXPECT_TRUE(log.saw("asked to quit"));
}

TEST(RequestLoop, WritesWaitForCompactingAndThenRunInArrivalOrder) {
  testing::LogCapture log;
  // The gate starts closed, as compacting leaves it. A gate_poll of 10 ms makes the loop look at
  // the gate often while writes are held.
  RequestLoop loop([](Services& s) { s.write_gate->close(); }, {.gate_poll = 10ms});
  loop.send(R"({"id":1,"method":"explainBox"})");
  loop.send(R"({"id":2,"method":"status"})");
  loop.send(R"({"id":3,"method":"explainBox"})");
  // status is a read, so it is answered at once, while both explainBox writes wait behind the
  // closed gate.
  EXPECT_EQ(loop.next_text(), R"({"id":2,"result":{"phase":"idle"}})");
  EXPECT_FALSE(loop.next(200ms)) << "writes must wait while compacting runs";
  // No sync changes yet: the held writes have neither run nor been reported.
  EXPECT_EQ(loop.sync_changes(), 0);
  EXPECT_TRUE(log.saw("a write waits for compacting to finish method=explainBox"));

  // Once the gate opens, the loop's next poll, within about 10 ms, runs the held writes in arrival
  // order. Id 1 gets true and id 3 gets false, as they would unheld.
  loop.services.write_gate->open();
  EXPECT_EQ(loop.next_text(), R"({"id":1,"result":{"explain":true}})");
  EXPECT_EQ(loop.next_text(), R"({"id":3,"result":{"explain":false}})");
  EXPECT_TRUE(log.saw("compacting is over, the writes held for it go ahead writes=2"));
  EXPECT_EQ(loop.sync_changes(), 2);
}

TEST(RequestLoop, WritesStillHeldAtTheEndAreAnsweredWithAnError) {
  testing::LogCapture log;
  RequestLoop loop([](Services& s) { s.write_gate->close(); }, {.gate_poll = 10ms});
  loop.send(R"({"id":7,"method":"explainBox"})");
  // The end marker arrives while id 7 is held. The loop answers it with the stopping error instead
  // of applying it, so sync sees no change.
  loop.end();
  EXPECT_EQ(loop.next_text(), R"({"id":7,"error":"the agent is stopping; this change was not applied"})");
  loop.join();
  EXPECT_TRUE(log.saw("stopping with writes still held for compacting, they are not applied writes=1"));
  EXPECT_EQ(loop.sync_changes(), 0);
}

TEST(RequestLoop, CachedPagesGoOnceAfterEachQuietSpell) {
  testing::LogCapture log;
  RequestLoop loop({}, {.release_pages_after = 50ms});
  const std::string released = "index pages let go after a quiet spell";
  // The loop starts with pages counted as cached, since start-up read the index, so the first
  // release comes about 50 ms after start without any request.
  ASSERT_TRUE(log.wait_for(released, 1));  // the pages read while starting
  std::this_thread::sleep_for(300ms);
  // After a release the loop blocks in recv() with no timeout, so a longer silence brings no
  // second release.
  EXPECT_EQ(log.with_message(released).size(), 1u) << "nothing read since, nothing to let go";
  // A served request counts the pages as cached again, so the next quiet spell brings a second
  // release.
  EXPECT_EQ(loop.call("tags"), Json::array());  // the connections read on afterwards
  EXPECT_TRUE(log.wait_for(released, 2));
}

TEST(RequestLoop, AQuietSpellTooLongForTheClockNeverLetsPagesGo) {
  testing::LogCapture log;
  // milliseconds::max is cut to the century-long wait before it reaches recv_for, so the wait
  // cannot overflow and no release happens within the test.
  RequestLoop loop({}, {.release_pages_after = std::chrono::milliseconds::max()});
  EXPECT_EQ(loop.call("tags"), Json::array());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(log.with_message("index pages let go after a quiet spell").empty());
}

TEST(RequestLoop, OnlyWriteMethodsThatSucceedTellSync) {
  RequestLoop loop;
  loop.send(R"({"id":1,"method":"status"})");                          // succeeds, reads only
  loop.send(R"({"id":2,"method":"tagPhoto","params":{"id":1,"name":"x"}})");  // a write that fails
  loop.send(R"({"id":3,"method":"explainBox"})");                      // a write that succeeds
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.next());
  loop.end();
  loop.join();
  // Of the three requests, only the successful explainBox reports a change to sync. The read and
  // the failed write do not.
  EXPECT_EQ(loop.sync_changes(), 1);
}

TEST(RequestLoop, ThumbnailRequestsGoToTheThumbnailerAndItsReplyToTheClient) {
  RequestLoop loop([](Services& s) {
    // The body stands in for the real thumbnailer. It answers each job at once with its photo id
    // and width until the job channel closes.
    s.thumbnailer = [](Receiver<ThumbnailJob> jobs, proto::OutputSender out, std::filesystem::path,
                       std::filesystem::path) {
      while (auto job = jobs.recv()) {
        (void)proto::send_reply(out, job->reply_to,
                                proto::Message::result(job->request_id, Json{{"photo", job->photo_id}, {"width", job->width}}));
      }
    };
  });
  loop.send(R"({"id":21,"method":"thumbnail","params":{"id":5,"width":720}})", proto::Route{3});
  auto reply = loop.next();
  ASSERT_TRUE(reply);
  // The reply comes back on route 3 with id 21, so the job carries the request's id and route from
  // the loop to the thumbnailer.
  EXPECT_EQ(reply->text, R"({"id":21,"result":{"photo":5,"width":720}})");
  EXPECT_EQ(reply->reply_to, proto::Route{3});
}

TEST(RequestLoop, ShortcutsComeFromTheSettingsWithDefaultsForEmptyOnes) {
  RequestLoop loop([](Services& s) {
    // The rows are written before the loop starts, because the loop reads the shortcut settings
    // once as it opens its connections.
    auto rw = db::open_index(s.index_path);
    ASSERT_TRUE(rw);
    ASSERT_TRUE(rw->exec("INSERT INTO setting VALUES ('shortcut.search', ''), ('shortcut.voice', 'alt+KeyV')"));
  });
  loop.end();
  loop.join();
  // An empty stored value falls back to the default, while a set one such as the voice shortcut is
  // kept.
  EXPECT_EQ(loop.services.shortcuts->search, "control+super+KeyB");
  EXPECT_EQ(loop.services.shortcuts->voice, "alt+KeyV");
}

TEST(Hemisphere, FollowsTheMedianLatitude) {
  morvel::testing::TempDir dir;
  auto conn = db::open_index(dir.file("index.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0)"));
  // with replaces every photo with one photo per given latitude, each under its own path in folder
  // 1, and returns the resolved hemisphere.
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
  // No photos gives North. In the four-value case the two middle values average to -10, yet the
  // result is North. The expected results therefore fit the sorted value at index n/2: 10 here,
  // -30 for three values, and 0 for {-1, 0, 0}, where 0 counts as north.
  EXPECT_EQ(with({}), Hemisphere::North);
  EXPECT_EQ(with({-33, -30, 10, 50}), Hemisphere::North);
  EXPECT_EQ(with({-33, -30, 10}), Hemisphere::South);
  EXPECT_EQ(with({-1, 0.0, 0.0}), Hemisphere::North);
}

// An index as older versions made it: no incremental auto-vacuum, so it
// needs compacting to free space by itself.
void make_non_incremental(const std::filesystem::path& index) {
  auto conn = db::open_index(index);
  ASSERT_TRUE(conn) << conn.error().text();
  // In SQLite, a new auto_vacuum mode takes effect on an existing file only through the VACUUM
  // that follows, which rebuilds it. The next assertion confirms the change.
  ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = NONE; VACUUM;"));
  ASSERT_EQ(db::space_stats(*conn)->auto_vacuum, db::AutoVacuum::None);
}

// Compacting through the request loop: the write that arrives meanwhile is
// held, then applied once the job has reopened the gate.
TEST(CompactThroughRequests, HeldWriteGoesThroughOnceTheIndexIsCompacted) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  morvel::testing::ScopedEnv hold("MORVEL_COMPACT_HOLD_MS", "300");
  testing::LogCapture logs;
  morvel::testing::TempDir photos;
  UpkeepStarted upkeep;
  auto control = std::make_shared<IndexControl>();
  {
    RequestLoop loop([&](Services& s) {
      make_non_incremental(s.index_path);
      auto [wtx, wrx] = make_channel<IndexerWake>();
      auto started = start_upkeep(s.index_path, s.cache_path, control, s.out, wtx);
      ASSERT_TRUE(started) << started.error().text();
      upkeep = std::move(*started);
      s.upkeep = upkeep.upkeep;
      // The loop must check upkeep's own gate, the one compacting closes, rather than the fresh
      // gate Services made.
      s.write_gate = upkeep.upkeep->write_gate;
      s.control = control;
    });
    // compact replies at once. addFolder then waits behind the closed gate, so by the time the
    // call returns, the hold, the compaction and the release have all been logged.
    EXPECT_EQ(loop.call("compact"), (Json{{"started", true}}));
    Json added = loop.call("addFolder", {{"path", photos.path().string()}});
    EXPECT_TRUE(added.contains("id")) << added.dump();

    EXPECT_FALSE(logs.with_message("a write waits for compacting to finish").empty());
    EXPECT_FALSE(logs.with_message("library compacted, it frees space by itself from now on").empty());
    EXPECT_FALSE(logs.with_message("compacting is over, the writes held for it go ahead").empty());
    EXPECT_FALSE(upkeep.upkeep->write_gate->is_closed());
    EXPECT_EQ(control->hold.load(), 0);
    // Compacting left the index on incremental auto-vacuum, which is why a second compact is
    // refused below.
    EXPECT_EQ(db::space_stats(loop.db)->auto_vacuum, db::AutoVacuum::Incremental);
    EXPECT_EQ(loop.count("SELECT count(*) FROM folder"), 1);
    Json cleanup = cleanup_status_json(*upkeep.upkeep, *control);
    EXPECT_EQ(cleanup["state"], "freed");
    EXPECT_EQ(cleanup["compacted"], true);
    EXPECT_EQ(loop.call("compact"), (Json{{"error", "this library already frees space by itself"}}));
  }
  // Stop is signalled before stop_upkeep, and the worker thread is joined last.
  control->set_stop();
  stop_upkeep(*upkeep.upkeep);
  upkeep.worker.join();
}

}  // namespace
}  // namespace morvel::agent
