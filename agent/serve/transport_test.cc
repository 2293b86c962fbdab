#include "agent/serve/transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/testing/socket_client.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;
using Json = proto::Json;

constexpr std::string_view kHello = R"({"event":"agent","data":{"pid":1}})";

// What the stand-in request loop was handed for one line.
struct Seen {
  uint64_t client = 0;            // the route beside it
  std::optional<int64_t> id;      // the request's own id, when it is one
  std::string method;
};

// Stands in for the request loop: answers every request (but "slow") with its
// method and params, to the client beside it, on its own thread as the agent's
// loop does, and keeps what it was handed.
class Harness {
 public:
  explicit Harness(SocketOptions options = {}) {
    socket_path_ = dir_.file("agent.sock");
    int listener = testing::listen_on(socket_path_);
    EXPECT_GE(listener, 0);
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out_ = tx;
    auto t = start_socket_transport(listener, std::string(kHello), std::move(rx), std::move(options));
    EXPECT_TRUE(t) << t.error().text();
    transport_ = std::move(*t);
    loop_ = std::thread([this] { serve(); });
  }
  ~Harness() {
    done_ = true;
    loop_.join();
    out_ = {};
    transport_.writer.join();
    transport_.stop();
  }

  const std::string& path() const { return socket_path_; }
  const proto::OutputSender& out() const { return out_; }
  SocketTransport& transport() { return transport_; }
  bool ended() const { return ended_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until the loop has been handed `n` lines.
  bool wait_seen(size_t n, std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_ended(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline && !ended_) std::this_thread::sleep_for(5ms);
    return ended_;
  }
  // Publishes an event and waits until `probe` has received it, so that the
  // writer is known to have handled everything published before.
  void publish_and_wait(LineClient& probe, const std::string& name, Json data = nullptr) {
    proto::emit_event(out_, name, data);
    std::string want = proto::encode_message(proto::Message::event(name, data));
    while (auto line = probe.read_line()) {
      if (*line == want) return;
    }
    ADD_FAILURE() << "event never came: " << name;
  }
  // Publishes 200 events of 32 KiB, far more than the socket buffers hold,
  // each once `live` has read the one before, waiting up to `wait` for it;
  // how many it received. Paced by the reader, the live client never has
  // more than one line waiting, however slowly a loaded machine runs it, so
  // only a client that does not read falls behind.
  int flood(LineClient& live, std::chrono::milliseconds wait = 5000ms) {
    const std::string big(32 * 1024, 'x');
    int received = 0;
    for (int i = 0; i < 200; ++i) {
      proto::emit_event(out_, "bulk", {{"i", i}, {"pad", big}});
      if (!live.read_line(wait)) break;
      ++received;
    }
    return received;
  }

 private:
  void serve() {
    while (!done_) {
      auto got = transport_.requests.recv_for(10ms);
      if (!got.item) continue;
      if (got.item->end) {
        ended_ = true;
        continue;
      }
      const proto::RequestRead& read = got.item->read;
      Seen s{got.item->from.client, {}, {}};
      if (read.request) s = Seen{got.item->from.client, read.request->id, read.request->method};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
      }
      if (!read.request || read.request->method == "slow") continue;
      Json answer = {{"method", read.request->method}, {"params", read.request->params}};
      (void)transport_.reply_now({got.item->from, proto::encode_message(proto::Message::result(read.request->id, answer))});
    }
  }

  morvel::testing::TempDir dir_;
  std::string socket_path_;
  proto::OutputSender out_;
  SocketTransport transport_;
  std::thread loop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

Json parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return nullptr;
  auto v = proto::parse_json_line(*line);
  EXPECT_TRUE(v) << *line;
  return v ? *v : Json();
}

// Collects the transport's log events.
class LogWatch {
 public:
  LogWatch() {
    watch_log([this](LogLevel, std::string_view, std::string_view message,
                     const std::vector<LogField>& fields) {
      std::lock_guard lock(mutex_);
      std::string text(message);
      for (const auto& [k, v] : fields) text += " " + k + "=" + v;
      events_.push_back(text);
    });
  }
  ~LogWatch() { watch_log(nullptr); }
  bool saw(const std::string& text, std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
          if (e == text) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(SocketTransport, GreetingComesFirstWithOnlyTheLatestLogNames) {
  Harness h;
  LineClient probe(h.path());
  ASSERT_TRUE(probe.connected());
  EXPECT_EQ(probe.read_line(), std::string(kHello));
  h.publish_and_wait(probe, "vault", {{"thumbnailKey", "00"}});
  h.publish_and_wait(probe, "logNames", {"first"});
  h.publish_and_wait(probe, "progress", {{"done", 1}});
  h.publish_and_wait(probe, "logNames", {"second"});

  LineClient late(h.path());
  EXPECT_EQ(late.read_line(), std::string(kHello));
  EXPECT_EQ(late.read_line(), R"({"event":"vault","data":{"thumbnailKey":"00"}})");
  EXPECT_EQ(late.read_line(), R"({"event":"logNames","data":["second"]})");
  // Nothing published before it connected is replayed; the next line is new.
  h.publish_and_wait(probe, "after");
  EXPECT_EQ(late.read_line(), R"({"event":"after","data":null})");
}

// Two clients, each writing requests in both forms with the same ids: each
// gets the replies to its own requests, with its own ids, and no other's.
TEST(SocketTransport, EachClientGetsItsOwnRepliesInBothForms) {
  Harness h;
  LineClient a(h.path()), b(h.path());
  ASSERT_TRUE(a.read_line());
  ASSERT_TRUE(b.read_line());
  ASSERT_TRUE(a.send_line(R"({"id":7,"method":"fromA"})"));
  ASSERT_TRUE(b.send_line(R"([7,"fromB"])"));
  ASSERT_TRUE(a.send_line(R"([8,"fromA","x"])"));
  ASSERT_TRUE(b.send_line(R"({"id":8,"method":"fromB","params":"y"})"));
  EXPECT_EQ(a.read_line(), R"({"id":7,"result":{"method":"fromA","params":null}})");
  EXPECT_EQ(a.read_line(), R"({"id":8,"result":{"method":"fromA","params":"x"}})");
  EXPECT_EQ(b.read_line(), R"({"id":7,"result":{"method":"fromB","params":null}})");
  EXPECT_EQ(b.read_line(), R"({"id":8,"result":{"method":"fromB","params":"y"}})");

  // The extremes of the id range come back unchanged.
  ASSERT_TRUE(a.send_line(R"({"id":9223372036854775807,"method":"max"})"));
  EXPECT_EQ(a.read_line(), R"({"id":9223372036854775807,"result":{"method":"max","params":null}})");
  ASSERT_TRUE(a.send_line(R"([-9223372036854775808,"min"])"));
  EXPECT_EQ(a.read_line(), R"({"id":-9223372036854775808,"result":{"method":"min","params":null}})");
  EXPECT_FALSE(b.read_line(200ms)) << "b must not see a's replies";
  EXPECT_FALSE(a.read_line(200ms)) << "a must not see b's replies";
  // The loop saw each request beside the client it came from.
  for (const Seen& s : h.seen()) EXPECT_EQ(s.client, s.method == "fromB" ? 2u : 1u) << s.method;
}

TEST(SocketTransport, RequestsWithoutAnIntegerIdReachTheLoopUnreadAndAreNotAnswered) {
  Harness h;
  LineClient a(h.path());
  ASSERT_TRUE(a.read_line());
  const std::vector<std::string> odd = {
      R"({"id":"7","method":"text"})",
      R"({"id":1.5,"method":"fraction"})",
      R"({"id":9223372036854775808,"method":"toobig"})",
      R"({"method":"none"})",
      R"(not json)",
      R"(["7","text"])",
  };
  for (const auto& line : odd) ASSERT_TRUE(a.send_line(line));
  ASSERT_TRUE(a.send_line(R"({"id":8,"method":"after"})"));
  Json reply = parse(a.read_line());
  EXPECT_EQ(reply["id"], 8);
  EXPECT_EQ(reply["result"]["method"], "after");
  auto seen = h.seen();
  ASSERT_EQ(seen.size(), odd.size() + 1);
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_FALSE(seen[i].id) << odd[i];
}

TEST(SocketTransport, EventsReachEveryClientAndRepliesOfAGoneClientAreDropped) {
  LogWatch log;
  Harness h;
  LineClient a(h.path()), b(h.path());
  ASSERT_TRUE(a.read_line());
  ASSERT_TRUE(b.read_line());
  proto::emit_event(h.out(), "progress", {{"n", 1}});
  EXPECT_EQ(a.read_line(), R"({"event":"progress","data":{"n":1}})");
  EXPECT_EQ(b.read_line(), R"({"event":"progress","data":{"n":1}})");

  // Client c asks for something slow and goes before the answer comes.
  {
    LineClient c(h.path());
    ASSERT_TRUE(c.read_line());
    ASSERT_TRUE(c.send_line(R"({"id":5,"method":"slow"})"));
    ASSERT_TRUE(h.wait_seen(1));
  }
  ASSERT_TRUE(log.saw("a client went client=3"));
  const Seen asked = h.seen().back();
  ASSERT_EQ(asked.client, 3u);
  ASSERT_TRUE(proto::send_reply(h.out(), proto::Route{asked.client}, proto::Message::result(5, "late")));
  // So is a reply for a client that never was.
  ASSERT_TRUE(proto::send_reply(h.out(), proto::Route{999}, proto::Message::result(5, "lost")));
  proto::emit_event(h.out(), "next", nullptr);
  // Nobody else gets them: the next line each client reads is the event.
  EXPECT_EQ(a.read_line(), R"({"event":"next","data":null})");
  EXPECT_EQ(b.read_line(), R"({"event":"next","data":null})");
}

// A transport without a stand-in loop: the test holds the output channel's
// sending end and plays the loop itself.
struct BareTransport {
  explicit BareTransport(SocketOptions options = {}) : path(dir.file("agent.sock")) {
    int listener = testing::listen_on(path);
    EXPECT_GE(listener, 0);
    auto [out, rx] = make_channel<proto::OutgoingLine>();
    tx = std::move(out);
    auto started = start_socket_transport(listener, std::string(kHello), std::move(rx), std::move(options));
    EXPECT_TRUE(started) << started.error().text();
    if (started) t = std::move(*started);
  }

  morvel::testing::TempDir dir;
  std::string path;
  proto::OutputSender tx;
  SocketTransport t;
};

// A reply the loop delivers itself must not overtake what was put on the
// output channel before it, though the writer may not have taken that yet;
// once the output has closed it is refused.
TEST(SocketTransport, RepliesOnTheLoopsThreadKeepTheirPlaceBehindQueuedLines) {
  BareTransport bare;
  ASSERT_TRUE(bare.t.writer.joinable());
  LineClient client(bare.path);
  ASSERT_EQ(client.read_line(), std::string(kHello));

  // Enough that part of it waits in the client's queue, not read meanwhile.
  const std::string pad(16 * 1024, 'x');
  constexpr int kRounds = 20, kEvents = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kEvents; ++i) proto::emit_event(bare.tx, "tick", {{"round", round}, {"i", i}, {"pad", pad}});
    ASSERT_TRUE(bare.t.reply_now({proto::Route{1}, proto::encode_message(proto::Message::result(round, "done"))}));
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kEvents; ++i) {
      Json event = parse(client.read_line());
      ASSERT_EQ(event["event"], "tick");
      ASSERT_EQ(event["data"]["round"], round);
      ASSERT_EQ(event["data"]["i"], i);
    }
    EXPECT_EQ(client.read_line(), R"({"id":)" + std::to_string(round) + R"(,"result":"done"})");
  }

  bare.tx = {};
  bare.t.writer.join();
  EXPECT_FALSE(bare.t.reply_now({proto::Route{1}, R"({"id":99,"result":null})"}));
  bare.t.stop();
}

TEST(SocketTransport, RoleQueryFollowsConnectedClients) {
  Harness h;
  auto& has = h.transport().has_client_with_role;
  {
    LineClient w(h.path());
    ASSERT_TRUE(w.read_line());
    ASSERT_TRUE(w.send_line(R"({"id":1,"method":"client","params":{"role":"window"}})"));
    ASSERT_TRUE(w.read_line());
    EXPECT_TRUE(has("window"));
    EXPECT_FALSE(has("shell"));
    EXPECT_FALSE(has("win"));
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (has("window") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(has("window"));
}

TEST(SocketTransport, PeerCheckDecidesWhoMayTalk) {
  LogWatch log;
  {
    SocketOptions options;
    options.peer_check = [](int) { return false; };
    Harness h(std::move(options));
    LineClient c(h.path());
    EXPECT_FALSE(c.read_line(2000ms));
    EXPECT_TRUE(c.saw_eof());
    EXPECT_TRUE(log.saw("refused a client running as another account"));
  }
  // The default check lets a process of this same user in.
  Harness h;
  LineClient c(h.path());
  EXPECT_EQ(c.read_line(), std::string(kHello));
  EXPECT_TRUE(log.saw("a client connected client=1"));
}

TEST(SocketTransport, StopsWhenNoClientEverCame) {
  LogWatch log;
  SocketOptions options;
  options.idle_never = 300ms;
  options.idle_after_last = 10s;
  options.idle_tick = 20ms;
  auto started = std::chrono::steady_clock::now();
  Harness h(std::move(options));
  ASSERT_TRUE(h.wait_ended(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(log.saw("no client left, stopping ever=false"));
}

TEST(SocketTransport, StopsAWhileAfterTheLastClientWent) {
  LogWatch log;
  SocketOptions options;
  options.idle_never = 200ms;
  options.idle_after_last = 400ms;
  options.idle_tick = 20ms;
  Harness h(std::move(options));
  std::chrono::steady_clock::time_point left;
  {
    LineClient a(h.path());
    ASSERT_TRUE(a.read_line());
    // While a client is there the agent stays, however long.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(h.ended());
    // Read before the client hangs up, as the agent cannot see it go sooner.
    left = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(h.wait_ended(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, 400ms);
  EXPECT_TRUE(log.saw("a client went client=1"));
  EXPECT_TRUE(log.saw("no client left, stopping ever=true"));
}

TEST(SocketTransport, AStalledClientIsDroppedWhileOthersAreServed) {
  SocketOptions options;
  options.send_timeout = 200ms;
  Harness h(std::move(options));
  LineClient stuck(h.path()), live(h.path());
  ASSERT_TRUE(stuck.read_line());
  ASSERT_TRUE(live.read_line());

  // Far more than the socket buffers hold: the stuck client's sending thread
  // blocks, times out and drops it; the live client, read all along (its own
  // sends must not wait past the short timeout either), keeps getting lines.
  ASSERT_EQ(h.flood(live), 200);
  ASSERT_TRUE(live.send_line(R"({"id":3,"method":"status"})"));
  EXPECT_EQ(parse(live.read_line())["id"], 3);

  std::this_thread::sleep_for(600ms);
  h.publish_and_wait(live, "after");
  int bulk = 0;
  while (auto line = stuck.read_line(300ms)) {
    EXPECT_EQ(line->find("after"), std::string::npos);
    ++bulk;
  }
  EXPECT_LT(bulk, 200);
}

// A client that falls behind, by not taking a line within the send time-out
// or by letting too much output wait for it, is hung up on at once (it sees
// end of file and may connect again), the log says which and why, and what it
// sends afterwards is not served.
struct FallingBehind {
  const char* name;
  std::chrono::milliseconds send_timeout;
  std::size_t queue_bytes;
  std::string logged;
  friend void PrintTo(const FallingBehind& f, std::ostream* os) { *os << f.name; }
};

class ClientFallingBehind : public ::testing::TestWithParam<FallingBehind> {};

TEST_P(ClientFallingBehind, IsHungUpOnAtOnceAndWhatItSendsLaterIsNotServed) {
  LogWatch log;
  SocketOptions options;
  options.send_timeout = GetParam().send_timeout;
  options.client_queue_bytes = GetParam().queue_bytes;
  Harness h(std::move(options));
  LineClient behind(h.path()), live(h.path());
  ASSERT_TRUE(behind.read_line());
  ASSERT_TRUE(live.read_line());

  ASSERT_EQ(h.flood(live, 30s), 200);
  EXPECT_TRUE(log.saw("a client was dropped client=1 reason=" + GetParam().logged, 30s));

  (void)behind.send_line(R"({"id":9,"method":"late"})");  // refused or taken, never served
  while (behind.read_line(30s)) {
  }
  EXPECT_TRUE(behind.saw_eof()) << "the dropped client is still connected";

  ASSERT_TRUE(live.send_line(R"({"id":3,"method":"status"})"));
  std::optional<std::string> reply;
  while ((reply = live.read_line(30s)) && reply->find(R"("id":3)") == std::string::npos) {
  }
  EXPECT_TRUE(reply) << "the other client is still served";
  for (const Seen& s : h.seen()) EXPECT_NE(s.method, "late") << "a request of a dropped client was served";
  EXPECT_TRUE(log.saw("a client went client=1"));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ClientFallingBehind,
    ::testing::Values(FallingBehind{"SendTimeOut", 200ms, std::size_t{64} << 20, "it took no line for 200 ms"},
                      FallingBehind{"QueueLimit", 60'000ms, 256 * 1024,
                                    "more than 262144 bytes of output waited for it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTransport, AClientThatHungUpDoesNotEndTheProcess) {
  Harness h;
  // With the default action restored, a write that raised SIGPIPE would end
  // this test process.
  ::signal(SIGPIPE, SIG_DFL);
  {
    LineClient gone(h.path());
    ASSERT_TRUE(gone.read_line());
    ASSERT_TRUE(gone.send_line(R"({"id":1,"method":"slow"})"));
  }
  LineClient other(h.path());
  ASSERT_TRUE(other.read_line());
  for (int i = 0; i < 50; ++i) proto::emit_event(h.out(), "tick", i);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(other.read_line());
  ::signal(SIGPIPE, SIG_IGN);
}

TEST(SocketTransport, AnOverlongLineEndsThatClientOnly) {
  LogWatch log;
  Harness h;
  LineClient big(h.path()), other(h.path());
  ASSERT_TRUE(big.read_line());
  ASSERT_TRUE(other.read_line());
  std::string flood(proto::kMaxLineBytes + 1024, 'a');
  big.send_raw(flood);  // the agent hangs up part way; the send may fail
  EXPECT_TRUE(log.saw("a client went client=1", 10s));
  ASSERT_TRUE(other.send_line(R"({"id":5,"method":"status"})"));
  EXPECT_EQ(parse(other.read_line())["id"], 5);
}

// The last lines of a run ("quitting" among them) must reach a client that
// takes them, even when they are still queued for it as the output closes:
// the writer ends only once they are sent.
TEST(SocketTransport, TheWriterEndsOnlyWhenEveryQueuedLineIsSent) {
  BareTransport bare;
  ASSERT_TRUE(bare.t.writer.joinable());
  LineClient client(bare.path);
  ASSERT_EQ(client.read_line(), std::string(kHello));

  // Far more than the socket buffers hold, so most of it waits in the
  // client's queue when the output closes.
  const std::string big(64 * 1024, 'x');
  constexpr int kBulk = 64;
  for (int i = 0; i < kBulk; ++i) proto::emit_event(bare.tx, "bulk", {{"i", i}, {"pad", big}});
  proto::emit_event(bare.tx, "quitting", nullptr);
  bare.tx = {};

  int bulk = 0;
  bool quitting = false;
  std::thread reader([&] {
    // Starts reading only after the output has closed.
    std::this_thread::sleep_for(200ms);
    while (auto line = client.read_line()) {
      if (*line == R"({"event":"quitting","data":null})") quitting = true;
      else ++bulk;
    }
  });
  bare.t.writer.join();
  bare.t.stop();  // hangs up on every client: what is still queued then is lost
  reader.join();
  EXPECT_EQ(bulk, kBulk);
  EXPECT_TRUE(quitting);
}

// A client that reads, but slowly (4 KB a second), while megabytes are queued
// for it: once the output closes it has the short shared limit to take them,
// then it is dropped, and the writer ends. The agent's stop is bounded.
TEST(SocketTransport, ASlowReaderCannotHoldTheWriterPastTheLimit) {
  SocketOptions options;
  options.shutdown_grace = 300ms;
  BareTransport bare(std::move(options));
  ASSERT_TRUE(bare.t.writer.joinable());
  LineClient slow(bare.path);
  ASSERT_EQ(slow.read_line(), std::string(kHello));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char chunk[4096];
    while (reading && ::recv(slow.fd(), chunk, sizeof chunk, 0) > 0) std::this_thread::sleep_for(1s);
  });

  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 192; ++i) proto::emit_event(bare.tx, "bulk", {{"i", i}, {"pad", big}});  // 12 MiB
  bare.tx = {};
  auto ended = std::async(std::launch::async, [&] { bare.t.writer.join(); });
  const bool in_time = ended.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the writer still waits for a slow reader";
  reading = false;
  bare.t.stop();
  reader.join();
  if (in_time) ended.get();
}

// A client that connects just as the idle watcher looks must not count as
// having been gone since the transport started.
TEST(SocketTransport, AClientArrivingAsTheIdleWatcherLooksKeepsTheAgent) {
  struct Shared {
    std::atomic<bool> armed{false};
    std::atomic<int> looks{0};
    std::atomic<int> looks_at_arrival{-1};
    std::string path;
    std::unique_ptr<LineClient> client;
  };
  auto shared = std::make_shared<Shared>();
  SocketOptions options;
  options.idle_never = 10min;
  options.idle_after_last = 1ms;
  options.idle_tick = 20ms;
  options.idle_looked = [shared] {
    int look = ++shared->looks;
    if (!shared->armed.exchange(false)) return;
    // Arrives, and is fully admitted, between the watcher's look and its
    // decision.
    shared->client = std::make_unique<LineClient>(shared->path);
    EXPECT_TRUE(shared->client->read_line());
    // A reply reaches only a client that is registered.
    EXPECT_TRUE(shared->client->send_line(R"({"id":1,"method":"here"})"));
    EXPECT_TRUE(shared->client->read_line());
    shared->looks_at_arrival = look;
  };
  Harness h(std::move(options));
  shared->path = h.path();
  shared->armed = true;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && !h.ended() &&
         (shared->looks_at_arrival < 0 || shared->looks < shared->looks_at_arrival + 2))
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(shared->looks_at_arrival.load(), 0);
  EXPECT_FALSE(h.ended()) << "stopped with a client connected";
  shared->client.reset();
}

// A client that connects just as the last one's reader finds no client left
// must not be taken for gone.
TEST(SocketTransport, AClientArrivingAsTheLastOneLeavesKeepsTheAgent) {
  struct Shared {
    std::atomic<bool> armed{false};
    std::atomic<bool> arrived{false};
    std::string path;
    std::unique_ptr<LineClient> client;
  };
  auto shared = std::make_shared<Shared>();
  SocketOptions options;
  options.idle_never = 10min;
  options.idle_after_last = 100ms;
  options.idle_tick = 10ms;
  options.last_client_left = [shared] {
    if (!shared->armed.exchange(false)) return;
    shared->client = std::make_unique<LineClient>(shared->path);
    EXPECT_TRUE(shared->client->read_line());
    EXPECT_TRUE(shared->client->send_line(R"({"id":1,"method":"here"})"));
    EXPECT_TRUE(shared->client->read_line());
    shared->arrived = true;
  };
  Harness h(std::move(options));
  shared->path = h.path();
  {
    LineClient first(h.path());
    ASSERT_TRUE(first.read_line());
    shared->armed = true;
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!shared->arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(shared->arrived);
  // Well past the idle period, with the second client still connected.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(h.ended()) << "stopped with a client connected";
  shared->client.reset();
}

}  // namespace
}  // namespace morvel::agent
