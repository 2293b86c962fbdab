// The "progress" event over a real index: sent on the first tick and on every
// change of the counts (committed by another connection), the phase or the
// paused flag; nothing on a tick that changed nothing.
#include "agent/index/progress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/index/indexer.h"
#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "db/lib.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets an index from IndexFixture, a separate read-only connection to it, and a channel
// whose receiving end shows what every step sent.
class ProgressTest : public db::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    fs::create_directories(models());
    // A connection apart from the fixture's writer is needed: only then do the fixture's commits
    // count as another connection's and change the data_version this reader sees.
    auto opened = db::open_index_read_only_with_key(path(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    reader = std::move(*opened);
  }
  fs::path models() const { return dir.path() / "models"; }

  ProgressStep step() { return progress_step(reader, models(), control, phase, out.first, memory); }
  // The data of the events sent since the last look.
  std::vector<proto::Json> sent() {
    std::vector<proto::Json> events;
    // try_recv does not block, so the loop drains exactly the events sent since the previous call.
    while (auto line = out.second.try_recv()) {
      auto json = proto::parse_json_line(line->text);
      EXPECT_TRUE(json);
      EXPECT_EQ((*json)["event"], "progress");
      events.push_back((*json)["data"]);
    }
    return events;
  }

  db::Connection reader;
  IndexControl control;
  IndexPhase phase;
  ProgressMemory memory;
  std::pair<proto::OutputSender, proto::OutputReceiver> out = make_channel<proto::OutgoingLine>();
};

TEST_F(ProgressTest, SentWhenSomethingChangedAndOnlyThen) {
  add_photo(1);
  add_photo(2);
  // Two photos, one of them indexed, give total 2 and indexed 1 in the first report.
  exec("UPDATE photo SET indexed_at = 1 WHERE id = 1");

  EXPECT_EQ(step(), ProgressStep::Sent) << "the first tick always reports";
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(proto::json_text(events[0]),
            R"({"complete":false,"embedded":0,"faced":0,"failed":0,"fraction":0.5,"indexed":1,"paused":false,"phase":"idle","texted":0,"total":2})");
  EXPECT_EQ(step(), ProgressStep::Unchanged);

  struct Change {
    std::string what;
    std::function<void()> make;
    std::string key, value;
  };
  // Each change alone must bring exactly one report carrying the new value, then a quiet tick.
  // This shows that the phase, the paused flag and committed counts are each compared.
  const std::vector<Change> changes = {
      {"the phase alone", [&] { phase.set(Phase::Reading); }, "phase", "\"reading\""},
      {"the paused flag", [&] { control.set_paused(true); }, "paused", "true"},
      {"a count, committed by the indexer's connection", [&] { exec("UPDATE photo SET indexed_at = 1"); }, "indexed",
       "2"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(step(), ProgressStep::Sent);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(proto::json_text(events[0][c.key]), c.value);
    EXPECT_EQ(step(), ProgressStep::Unchanged);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(ProgressTest, AClosedChannelEndsTheStepsAndAFailedReadSkipsOne) {
  { auto gone = std::move(out.second); }
  EXPECT_EQ(step(), ProgressStep::ChannelClosed);

  out = make_channel<proto::OutgoingLine>();
  exec("DROP TABLE scan_error");  // the counts read it
  // The drop is a commit, so data_version changes and the counts are read again; that read now
  // fails, and nothing goes out.
  EXPECT_EQ(step(), ProgressStep::Skipped);
  EXPECT_TRUE(sent().empty());
}

TEST(IdleRelease, SendsProgressOnceTheIndexOpens) {
  morvel::testing::TempDir dir;
  const fs::path index = dir.path() / "index.db";
  // A directory at the index path makes opening fail, which sends the thread into its retry loop.
  fs::create_directories(index);  // not yet an index
  auto control = std::make_shared<IndexControl>();
  auto [out, lines] = make_channel<proto::OutgoingLine>();
  IdleReleaseInputs in;
  in.index_path = index;
  in.models = dir.path() / "models";
  in.control = control;
  in.phase = std::make_shared<IndexPhase>();
  in.out = out;
  in.tick = 10ms;
  in.open_retry = 20ms;
  testing::LogCapture log("morvel_agent");
  std::thread idle(idle_release_thread, std::move(in));
  ASSERT_TRUE(log.wait_for("progress reporting is unavailable, trying again every 30 s"));
  // With the directory gone and a real index created, a later retry (every 20 ms here) opens it.
  fs::remove(index);
  ASSERT_TRUE(db::open_index(index));
  auto first = lines.recv_for(30s);
  ASSERT_TRUE(first.item) << "no progress once the index opened";
  // A fresh index with no photos is reported complete.
  EXPECT_TRUE(first.item->text.starts_with(R"({"event":"progress","data":{"complete":true,)")) << first.item->text;
  EXPECT_TRUE(log.wait_for("progress reporting is available"));
  // The unavailable message must appear once, not once per failed retry.
  EXPECT_EQ(log.with_message("progress reporting is unavailable, trying again every 30 s").size(), 1u);
  control->set_stop();
  idle.join();
}

}  // namespace
}  // namespace morvel::agent
