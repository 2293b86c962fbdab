// The service's event stream against the fake: reading events, the waits
// between connections, the stream's own limits, what is logged, the switch
// that stops the thread, and starting the thread at most once.
#include "cloud/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cloud/pairing.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::canned;
using testing::CloudLogCapture;
using testing::CloudLogEvent;
using testing::FakeCloud;
using testing::kEmail;
using testing::MemorySecretStore;
using testing::wait_until;
using Kinds = std::vector<SyncEventKind>;

// The fake counts requests by this path, and each failed connection is found in the log by
// kClosed.
constexpr const char* kEvents = "/v1/sync/events";
constexpr std::string_view kClosed = "the sync event stream closed";

// A state signed in to `server` without asking it anything: a token that
// lasts an hour, this computer's record and the account id.
std::shared_ptr<CloudState> signed_in_state(const std::string& server) {
  auto state = std::make_shared<CloudState>(server, std::make_shared<MemorySecretStore>());
  std::lock_guard lock(state->lock);
  state->status.state = AccountState::SignedIn;
  state->account_id = "account-1";
  state->device = DeviceRecord{"device-1", "Studio", *random_key()};
  state->session = KeptSession{"refresh", Issuer{server, "morvel-agent", server, server, std::nullopt}, kEmail,
                               std::nullopt, std::nullopt};
  state->token = HeldToken{"access", std::chrono::steady_clock::now() + 1h, std::nullopt, std::nullopt,
                           std::nullopt};
  return state;
}

// Follows the stream on a thread of its own, recording each wait instead of
// sleeping it (5 ms are slept), and turns the switch off after `stop_after`
// waits.
class StreamRun {
 public:
  StreamRun(std::shared_ptr<CloudState> cloud, size_t stop_after, EventStreamTuning tuning = {}) {
    auto [sender, receiver] = make_channel<SyncRequest>();
    commands_ = std::move(receiver);
    stream->running = true;
    tuning.sleep = [this, stop_after](std::chrono::seconds wait) {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(static_cast<int>(wait.count()));
        // The switch goes off inside the stop_after-th wait, so the thread sees it once that wait
        // returns. With stop_after 1, a run is one connection and then one recorded wait.
        if (waits_.size() >= stop_after) stream->running = false;
      }
      // A short real sleep keeps a thread that retries a refused connection from spinning.
      std::this_thread::sleep_for(5ms);
    };
    // ++generation makes this thread's generation the current one, so the switch lets it send.
    EventStreamInputs inputs{std::move(sender), stream, ++stream->generation, cloud, std::move(tuning)};
    thread_ = std::thread([this, inputs = std::move(inputs)]() mutable {
      follow_sync_events(std::move(inputs));
      // Set only after follow_sync_events returns; ends() polls it.
      done_ = true;
    });
  }
  ~StreamRun() {
    // Turning the switch off and moving the generation on ends the thread even when a test stops
    // early. The join is needed because the thread's lambda uses this, which must outlive it.
    stream->running = false;
    ++stream->generation;
    thread_.join();
  }

  bool ends(std::chrono::milliseconds timeout = 30s) {
    return wait_until([this] { return done_.load(); }, timeout);
  }
  bool done() const { return done_; }
  std::vector<int> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The kinds sent so far; the rounds asked for as answers opened are
  // counted apart.
  Kinds sent() {
    // Drains the channel: SyncNow commands are counted as opened answers, and every other command
    // must be a ServerEvent whose kind is kept. sent_ and opened_ build up across calls.
    while (auto command = commands_.try_recv()) {
      if (command->kind == SyncCommand::SyncNow) {
        ++opened_;
        continue;
      }
      EXPECT_EQ(command->kind, SyncCommand::ServerEvent);
      sent_.push_back(command->event);
    }
    return sent_;
  }
  size_t opened() {
    // Drains the channel first, so the count includes commands that arrived since the last call.
    sent();
    return opened_;
  }

  std::shared_ptr<EventStreamSwitch> stream = std::make_shared<EventStreamSwitch>();

 private:
  std::mutex mutex_;
  std::vector<int> waits_;
  Receiver<SyncRequest> commands_;
  Kinds sent_;
  size_t opened_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class EventStreamTest : public ::testing::Test {
 protected:
  EventStreamTest() {
    fake.add_account(kEmail);
    cloud = std::make_shared<CloudState>(fake.base_url(), std::make_shared<MemorySecretStore>(), AccountSink{},
                                         testing::tuning_for(fake));
    // Signs in through the fake itself; a failed sign-in is reported but the test still runs.
    EXPECT_TRUE(testing::sign_in_directly(fake, *cloud, kEmail));
  }
  size_t stream_requests() { return fake.count("GET", kEvents); }
  std::vector<CloudLogEvent> closed() { return log.with_message(kClosed); }

  FakeCloud fake;
  std::shared_ptr<CloudState> cloud;
  CloudLogCapture log;
};

// Each accepted shape, with spaces around the object allowed, then one case for each refusal: a
// kind object with a non-null value, an unknown name, an extra member, a fractional "latest", a
// numeric "deviceId", no "kind", text after the object, and a top-level array.
TEST(SyncEvent, ReadsTheKindAndNothingElse) {
  const struct {
    std::string data;
    std::optional<SyncEventKind> kind;
  } cases[] = {
      {R"({"kind":"changed"})", SyncEventKind::Changed},
      {R"( {"kind":"pairing"} )", SyncEventKind::Pairing},
      {R"({"kind":"paired","deviceId":"d2","latest":7})", SyncEventKind::Paired},
      {R"({"kind":"key","deviceId":null,"latest":null})", SyncEventKind::Key},
      {R"({"kind":{"changed":null}})", SyncEventKind::Changed},
      {R"({"kind":{"changed":1}})", std::nullopt},
      {R"({"kind":"renamed"})", std::nullopt},
      {R"({"kind":"changed","extra":1})", std::nullopt},
      {R"({"kind":"changed","latest":7.5})", std::nullopt},
      {R"({"kind":"changed","deviceId":3})", std::nullopt},
      {R"({"deviceId":"d2"})", std::nullopt},
      {R"({"kind":"changed"} x)", std::nullopt},
      {R"(["changed"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sync_event(c.data), c.kind) << c.data;
}

TEST_F(EventStreamTest, EachAnswerIsReadEventByEvent) {
  // Each half fits within a line's limit, but together they make 70 KiB of data, past
  // kLargestEventData. over_a_line is one line past kLongestEventLine.
  const std::string half(35 * 1024, 'x');
  const std::string over_a_line(70 * 1024, 'x');
  const struct {
    const char* name;
    std::string body;
    Kinds sent;
  } cases[] = {
      {"one event", "data: {\"kind\":\"changed\"}\n\n", {SyncEventKind::Changed}},
      {"CRLF line ends", "data: {\"kind\":\"changed\"}\r\n\r\n", {SyncEventKind::Changed}},
      {"two data lines joined by a line break", "data: {\"kind\":\ndata:   \"key\"}\n\n", {SyncEventKind::Key}},
      {"blank lines without data", "\n\ndata:{\"kind\":\"paired\"}\n\n\n", {SyncEventKind::Paired}},
      {"an extra member, then a good event",
       "data: {\"kind\":\"changed\",\"extra\":1}\n\ndata: {\"kind\":\"pairing\"}\n\n", {SyncEventKind::Pairing}},
      {"an unknown kind", "data: {\"kind\":\"renamed\"}\n\ndata: {\"kind\":\"key\"}\n\n", {SyncEventKind::Key}},
      {"a 70 KiB event, then a good one", "data: " + half + "\ndata: " + half + "\n\ndata: {\"kind\":\"paired\"}\n\n",
       {SyncEventKind::Paired}},
      {"deviceId null and latest 7", "data: {\"kind\":\"changed\",\"deviceId\":null,\"latest\":7}\n\n",
       {SyncEventKind::Changed}},
      {"the format's other lines", ": hello\nevent: key\nid: 4\nretry: 10\ndata: {\"kind\":\"changed\"}\n\n",
       {SyncEventKind::Changed}},
      {"a line that is not UTF-8 ends the answer",
       "data: {\"kind\":\"changed\"}\n\n\xff\n\ndata: {\"kind\":\"key\"}\n\n", {SyncEventKind::Changed}},
      {"a line over 64 KiB ends the answer", "data: " + over_a_line + "\n\ndata: {\"kind\":\"key\"}\n\n", {}},
      {"data never ended by a blank line", "data: {\"kind\":\"key\"}", {}},
  };
  // Each case scripts one answer and runs with stop_after 1: one answer, one wait, and the end.
  // The non-UTF-8 case sends only the event before the bad line. The long-line case sends nothing
  // because reading ends before the key event. Data with no blank line after it sends nothing,
  // since finish does not hand on an unfinished event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", kEvents, canned(200, c.body));
    StreamRun run(cloud, 1);
    ASSERT_TRUE(run.ends());
    EXPECT_EQ(run.sent(), c.sent);
    EXPECT_EQ(run.opened(), 1u) << "an answer that opens asks for one round";
  }
  // Answers that end, however they are read, are not failures.
  EXPECT_TRUE(closed().empty());
}

TEST_F(EventStreamTest, ItAsksWithItsHeadersInOrder) {
  // An empty 200 answer opens and ends at once; the request is then taken from the fake's record.
  fake.script("GET", kEvents, canned(200, ""));
  StreamRun run(cloud, 1);
  ASSERT_TRUE(run.ends());
  auto asked = fake.wait_for([](const auto& r) { return r.path == kEvents; }, 1s);
  ASSERT_TRUE(asked);
  std::vector<std::string> ours;
  // Only the four headers of interest are kept, in the order they were sent, so their order is
  // checked whatever other headers come between them.
  for (const auto& [name, value] : asked->headers) {
    if (name == "x-morvel-client" || name == "authorization" || name == "x-morvel-device" || name == "accept") {
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"x-morvel-client", "authorization", "x-morvel-device", "accept"}));
  EXPECT_EQ(asked->header("accept"), "text/event-stream");
  EXPECT_EQ(asked->header("user-agent"), "morvel/0.0.1");
  EXPECT_TRUE(asked->header("authorization").starts_with("Bearer at-"));
}

TEST(EventStreamWaits, RefusedConnectionsWaitLongerEachTimeUpToAMinute) {
  CloudLogCapture log;
  // Nothing listens on closed_port, so every connection is refused. The waits double 2, 4, 8, 16,
  // 32, then 64 is capped at 60, and 60 again. That makes seven failures, each logged once.
  auto cloud = signed_in_state("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  StreamRun run(cloud, 7);
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.waits(), (std::vector<int>{2, 4, 8, 16, 32, 60, 60}));
  auto closed = log.with_message(kClosed);
  ASSERT_EQ(closed.size(), 7u);
  // Logged field values keep their JSON quotes, so the text starts with a quote character.
  EXPECT_TRUE(closed[0].field("error").starts_with("\"the server could not be reached: ")) << closed[0].field("error");
}

TEST(EventStreamWaits, WithoutASignedInAccountNothingIsTriedOrLogged) {
  CloudLogCapture log;
  auto cloud = std::make_shared<CloudState>("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                            std::make_shared<MemorySecretStore>());
  StreamRun run(cloud, 3);
  ASSERT_TRUE(run.ends());
  // With no account signed in, the waits still grow from 2 s as after failures, but nothing at all
  // is logged.
  EXPECT_EQ(run.waits(), (std::vector<int>{2, 4, 8}));
  EXPECT_TRUE(log.events().empty());
}

TEST_F(EventStreamTest, AConnectionThatLastedLongIsFollowedByTheShortestWait) {
  EventStreamTuning tuning;
  // The third answer is held for 400 ms, longer than the shortened long_connection of 200 ms. The
  // waits therefore run 2 and 4 after the two 503s, drop back to 2 after the long answer, and
  // reach 4 after the last 503.
  tuning.long_connection = 200ms;
  testing::CannedAnswer lasting = canned(200, "");
  lasting.delay = 400ms;
  fake.script("GET", kEvents, canned(503, ""));
  fake.script("GET", kEvents, canned(503, ""));
  fake.script("GET", kEvents, lasting);
  fake.script("GET", kEvents, canned(503, ""));
  StreamRun run(cloud, 4, tuning);
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.waits(), (std::vector<int>{2, 4, 2, 4}));
}

TEST_F(EventStreamTest, TheBodyLimitEndsAnAnswerThatIsThenReopened) {
  EventStreamTuning tuning;
  // The body limit is longer than long_connection, so an answer cut by the limit counts as long
  // and brings the wait back to 2.
  tuning.body_limit = 300ms;
  tuning.long_connection = 200ms;  // as the real limit is to the real minute
  fake.script("GET", kEvents, canned(503, ""));
  fake.script("GET", kEvents, canned(503, ""));
  StreamRun run(cloud, 4, tuning);
  // The third answer is the stream the fake keeps open; the fourth fails.
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
  // Scripted only once the third answer is open, so it answers the fourth request and not the
  // third.
  fake.script("GET", kEvents, canned(503, ""));
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.waits(), (std::vector<int>{2, 4, 2, 4}));
  // Four requests: two 503s, the stream cut by the limit, and the last 503.
  EXPECT_EQ(stream_requests(), 4u);
  EXPECT_EQ(closed().size(), 3u);  // the 503s; an answer cut by the limit is no failure
}

TEST_F(EventStreamTest, FailedAnswersAreLoggedAndTriedAgainWithTheSameToken) {
  // The same three failures come back as three different texts: a 503 as unreachable, a 401 as
  // refused with its code, and a 426 as needing an update.
  fake.script("GET", kEvents, canned(503, R"({"error":"busy"})"));
  fake.script("GET", kEvents, canned(401, R"({"error":"invalid_token"})"));
  fake.script("GET", kEvents, canned(426, R"({"error":"update","minVersion":"9.0"})"));
  StreamRun run(cloud, 3);
  ASSERT_TRUE(run.ends());
  std::vector<std::string> errors;
  for (const auto& e : closed()) errors.push_back(e.field("error"));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "\"the server could not be reached: /v1/sync/events answered 503\"",
                        "\"the server refused: 401 invalid_token\"",
                        "\"Morvel needs updating to reach the server\"",
                    }));
  EXPECT_EQ(run.opened(), 0u);  // no answer opened
  // A 401 never forces a refresh: every attempt carried the token held.
  EXPECT_EQ(fake.count("POST", "/oidc/token"), 0u);
  // Every request to the events path is gathered into one set of authorization values, and a set
  // of size one means one token throughout.
  std::set<std::string> tokens;
  for (const auto& r : fake.requests()) {
    if (r.path == kEvents) tokens.insert(r.header("authorization"));
  }
  EXPECT_EQ(tokens.size(), 1u);
}

TEST_F(EventStreamTest, ARefusalSayingTheAccountOrThisComputerIsGoneAsksForAnAccountCheck) {
  std::atomic<int> checks{0};
  // The hook counts checks, and each case resets the counter before its single answer.
  set_account_check(*cloud, [&checks] { ++checks; });
  const struct {
    int status;
    const char* body;
    int checks;
  } cases[] = {
      {403, R"({"error":"not_registered"})", 1},
      {403, R"({"error":"account_deleted"})", 1},
      {401, R"({"error":"device_unknown"})", 1},
      {401, R"({"error":"invalid_token"})", 0},
      {404, R"({"error":"not_found"})", 0},
      {503, R"({"error":"busy"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    checks = 0;
    fake.script("GET", kEvents, canned(c.status, c.body));
    StreamRun run(cloud, 1);
    ASSERT_TRUE(run.ends());
    EXPECT_EQ(checks, c.checks);
  }
}

TEST_F(EventStreamTest, TurnedOffWhileQuietItEndsOnlyOnceTheAnswerEndsAndAWaitPassed) {
  StreamRun run(cloud, 100);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
  // Turning the switch off does not cut an open answer. 300 ms later the thread is still alive and
  // its stream still open.
  run.stream->running = false;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(run.done());
  EXPECT_EQ(fake.open_event_streams(), 1u);
  // Only once the fake ends the answer does the thread take one wait and end, without asking
  // again.
  fake.end_event_streams();
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.waits(), std::vector<int>{2});
  EXPECT_EQ(stream_requests(), 1u);
}

TEST_F(EventStreamTest, TurnedOffJustBeforeAnEventItSendsThatEventAndEnds) {
  StreamRun run(cloud, 100);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
  // The event that arrives after the switch goes off is still forwarded. The thread then takes one
  // wait and ends without a second request, and nothing is logged.
  run.stream->running = false;
  fake.emit_event(kEmail, "pairing");
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.sent(), Kinds{SyncEventKind::Pairing});
  EXPECT_EQ(run.waits(), std::vector<int>{2});
  EXPECT_EQ(stream_requests(), 1u);
  EXPECT_TRUE(closed().empty());
}

// ---- starting the thread ----

class EnsureStreamTest : public ::testing::Test {
 protected:
  EnsureStreamTest() { fake.add_account(kEmail); }

  // The next command other than the rounds asked for as answers opened.
  static std::optional<SyncRequest> next_event(SyncContext& ctx, std::chrono::milliseconds timeout) {
    // Waits against a fixed deadline, passing recv_for only the time left. SyncNow commands and
    // empty receives go round again until the deadline passes.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto next = ctx.commands.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (next.item && next.item->kind != SyncCommand::SyncNow) return next.item;
    }
    return std::nullopt;
  }

  FakeCloud fake;
};

TEST_F(EnsureStreamTest, TwoCallsStartOneThread) {
  testing::SyncComputer a(fake, kEmail);
  // The second call, made while the first thread runs, starts none: after 200 ms one thread is
  // counted and one request was made.
  ensure_event_stream(*a.ctx);
  ensure_event_stream(*a.ctx);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.ctx->events->threads, 1);
  EXPECT_EQ(fake.count("GET", kEvents), 1u);
}

TEST_F(EnsureStreamTest, AThreadTheSystemRefusedIsTriedAgainByTheNextCall) {
  int refusals = 1;
  SyncTuning tuning = testing::quick_sync_tuning();
  // The first start is refused and later ones run detached; refusals is captured by reference and
  // counts down.
  tuning.events.start_thread = [&refusals](std::function<void()> body) {
    if (refusals-- > 0) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  testing::SyncComputer a(fake, kEmail, tuning);
  ensure_event_stream(*a.ctx);
  // After a refusal the switch stays off, which lets the next call try the start again.
  EXPECT_FALSE(a.ctx->events->running);
  ensure_event_stream(*a.ctx);
  EXPECT_TRUE(a.ctx->events->running);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
}

TEST_F(EnsureStreamTest, AStopAndAStartWhileTheOldAnswerIsOpenLeaveOneSender) {
  testing::SyncComputer a(fake, kEmail);
  ensure_event_stream(*a.ctx);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));
  a.ctx->events->running = false;  // as a sign-out does
  ensure_event_stream(*a.ctx);
  // The old thread leaves without waiting for an event; the new one reads.
  ASSERT_TRUE(wait_until([&] { return a.ctx->events->threads == 1 && fake.event_streams_begun() == 2; }));
  fake.emit_event(kEmail, "changed");
  auto first = next_event(*a.ctx, 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SyncRequest::server_event(SyncEventKind::Changed));
  // No second copy of the event arrives within 500 ms.
  EXPECT_FALSE(next_event(*a.ctx, 500ms)) << "two threads sent the event";
}

// Signed out by the account, before the worker saw it, the stream's waits
// grow; the stream of the next sign-in does not wait for them.
TEST_F(EnsureStreamTest, AStreamOfAnEarlierSignInGivesWayToOneWithItsWaitsAfresh) {
  std::atomic<bool> released{false};
  std::atomic<int> held{0};
  SyncTuning tuning;
  // Waits under 4 s last 20 ms. Longer ones block until released and are counted in held, which
  // keeps the old thread parked in its wait.
  tuning.events.sleep = [&](std::chrono::seconds wait) {
    if (wait < 4s) return std::this_thread::sleep_for(20ms);
    ++held;  // a long wait: held until the test ends
    while (!released) std::this_thread::sleep_for(10ms);
  };
  testing::SyncComputer a(fake, kEmail, tuning);
  struct Release {
    std::atomic<bool>& released;
    ~Release() { released = true; }
  } release{released};
  ensure_event_stream(*a.ctx);
  ASSERT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }));

  // After the sign-out, ending the answer sends the old thread round again unsigned-in. Its waits
  // grow from 2 to 4 s, and that 4 s wait is held.
  sign_out_device(*a.cloud);
  fake.end_event_streams();
  ASSERT_TRUE(wait_until([&] { return held == 1; }));

  ASSERT_TRUE(testing::sign_in_directly(fake, *a.cloud, kEmail));
  // The fresh sign-in's thread opens a second stream within 10 s while the old thread is still
  // held, so it starts with its own waits.
  ensure_event_stream(*a.ctx);
  EXPECT_TRUE(wait_until([&] { return fake.open_event_streams() == 1; }, 10s))
      << "the new sign-in's stream waited for the old one's wait";
  EXPECT_EQ(fake.event_streams_begun(), 2u);
}

}  // namespace
}  // namespace morvel::cloud
