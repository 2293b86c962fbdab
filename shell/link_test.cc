// The agent link: the exact request lines, how the reader turns received
// bytes into events and replies in order, and how a gone agent is met.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "proto/message.h"
#include "shell/link.h"
#include "shell/testing/fakes.h"

namespace morvel::shell {
namespace {

using testing::AgentPeer;

// Feeds `chunks` to a reader, one send each, then closes; gives what reached
// the main thread, in order: "event NAME DATA", "reply ID result V" or
// "reply ID error T", and "end".
std::vector<std::string> read_through(const std::vector<std::string>& chunks, int handlers = 5) {
  // Only the peer's link is used here: the handlers stored on it are what the reader takes replies
  // for; the request lines the peer receives go unchecked.
  AgentPeer requests;
  std::mutex lock;
  std::vector<std::string> seen;
  // Every note comes from the reader thread, because `post` runs tasks in place; the lock plus the
  // join below make the vector whole before it is returned.
  auto note = [&](std::string s) {
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
  };
  // With the default of 5, handlers wait under ids 1 to 5 on this fresh link, so a reply with id 9
  // finds none and is dropped silently.
  for (int id = 1; id <= handlers; ++id) {
    requests.link->send("status", Json::object(), [id, note](ReplyOutcome o) {
      // One line per reply: "reply 3 result 1" when the outcome had no error text, "reply 3 error
      // x" when it had one.
      note("reply " + std::to_string(id) + (o.ok() ? " result " + o.result.dump() : " error " + *o.error));
    });
  }
  // The reader gets fds[0] and closes it itself at the end; the test writes on fds[1].
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // Tasks run as soon as they are posted: the order they were posted in is
  // the order under test.
  ReaderSinks sinks;
  // Running each task where it is posted makes the order of notes the order of posting.
  sinks.post = [](MainTask t) { t(); };
  sinks.on_event = [note](std::string name, Json data) { note("event " + name + " " + data.dump()); };
  sinks.on_end = [note] { note("end"); };
  std::thread reader([&] { read_agent_lines(fds[0], requests.link, sinks); });
  for (const auto& chunk : chunks) {
    (void)::send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // Chunks can still merge into one receive; the expected results depend only on byte order, not
    // on how the bytes are split.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate receives, most of the time
  }
  ::close(fds[1]);
  reader.join();
  return seen;
}

// One table row: the chunks sent in order and the notes expected, the last always "end".
struct ReaderCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(AgentReader, TurnsLinesIntoEventsAndRepliesInOrder) {
  // "a reply comes once": the first id 1 takes its handler out, so the second id 1 finds nothing.
  // "not UTF-8": the bad line ends the stream, so reply 1 arrives but id 2 never does.
  const std::vector<ReaderCase> cases = {
      {"event", {R"({"event":"progress","data":{"total":3}})" "\n"}, {R"(event progress {"total":3})", "end"}},
      {"event without data", {R"({"event":"quitting"})" "\n"}, {"event quitting null", "end"}},
      {"an event name that is not text makes a reply", {R"({"event":5,"id":3,"result":1})" "\n"},
       {"reply 3 result 1", "end"}},
      {"error wins over result", {R"({"id":3,"error":"x","result":1})" "\n"}, {"reply 3 error x", "end"}},
      {"an error that is not text is not one", {R"({"id":3,"error":7,"result":1})" "\n"}, {"reply 3 result 1", "end"}},
      {"no result is null", {R"({"id":3})" "\n"}, {"reply 3 result null", "end"}},
      {"ids that are not positive integers, blank and non-JSON lines",
       {"{\"id\":-1}\n{\"id\":2.5}\n{\"id\":\"2\"}\n\n   \nnot json\n[1]\n{}\n{\"id\":9}\n{\"id\":2}\n"},
       {"reply 2 result null", "end"}},
      {"carriage returns", {"{\"id\":1,\"result\":\"a\"}\r\n{\"event\":\"e\",\"data\":1}\r\n"},
       {"reply 1 result \"a\"", "event e 1", "end"}},
      {"two replies in one receive", {"{\"id\":2,\"result\":2}\n{\"id\":1,\"result\":1}\n"},
       {"reply 2 result 2", "reply 1 result 1", "end"}},
      {"one reply over three receives", {"{\"id\":4,", "\"result\":{\"a\"", ":[1,2]}}\n"},
       {R"(reply 4 result {"a":[1,2]})", "end"}},
      {"a reply comes once", {"{\"id\":1,\"result\":1}\n{\"id\":1,\"result\":2}\n"}, {"reply 1 result 1", "end"}},
      {"the last line needs no newline", {"{\"id\":5,\"result\":true}"}, {"reply 5 result true", "end"}},
      {"a line that is not UTF-8 ends the link", {"{\"id\":1}\n{\"event\":\"\xff\"}\n{\"id\":2}\n"},
       {"reply 1 result null", "end"}},
  };
  // Each case builds its own link and socket pair, so handlers taken in one case do not affect the
  // next.
  for (const auto& c : cases) EXPECT_EQ(read_through(c.chunks), c.expected) << c.name;
}

TEST(AgentReader, ALineOverSixteenMebibytesEndsTheLinkWithoutWaitingForItsEnd) {
  AgentPeer requests;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::mutex lock;
  std::vector<std::string> seen;
  ReaderSinks sinks;
  sinks.post = [](MainTask t) { t(); };
  sinks.on_event = [&](std::string name, Json) {
    std::lock_guard g(lock);
    seen.push_back(name);
  };
  sinks.on_end = [&] {
    std::lock_guard g(lock);
    seen.push_back("end");
  };
  std::thread reader([&] { read_agent_lines(fds[0], requests.link, sinks); });
  // The writer keeps its end open: the reader must stop on the size alone.
  std::string line = "{\"event\":\"a\"}\n" + std::string(proto::kMaxLineBytes + 1, 'x');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
    // The reader closing fds[0] makes send fail here, which ends the writing loop.
    if (n <= 0) break;  // the reader closed its end
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Joining before fds[1] is closed proves the reader stopped on the size and not on end of input.
  reader.join();
  ::close(fds[1]);
  // The event that came before the overlong line is still delivered, before "end".
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "end"}));
}

// A fresh link numbers from 1, and the keys come out sorted as id, method, params.
TEST(AgentLinkRequests, LinesCarryIncreasingIdsAndSortedKeys) {
  AgentPeer peer;
  peer.link->send("client", Json{{"role", "shell"}}, ignore_reply());
  peer.link->send("status", Json::object(), ignore_reply());
  peer.link->send("setVoiceSettings", Json{{"listen", false}}, ignore_reply());
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{
                              R"({"id":1,"method":"client","params":{"role":"shell"}})",
                              R"({"id":2,"method":"status","params":{}})",
                              R"({"id":3,"method":"setVoiceSettings","params":{"listen":false}})",
                          }));
  // Handlers from `ignore_reply` still wait until their replies come, so all three are counted.
  EXPECT_EQ(peer.link->waiting_count(), 3u);
}

TEST(AgentLinkRequests, ARequestToAGoneAgentIsForgottenWithoutASignal) {
  AgentPeer peer;
  // With the agent's end closed, the write in `send` fails, and the handler is forgotten instead
  // of waiting.
  peer.close();
  bool called = false;
  // Without MSG_NOSIGNAL this write would raise SIGPIPE and end the test.
  peer.link->send("status", Json::object(), [&](ReplyOutcome) { called = true; });
  EXPECT_EQ(peer.link->waiting_count(), 0u);
  EXPECT_FALSE(called);
}

// A listening socket bound at `path`; -1 when it cannot be made.
int bound_at(const std::string& path) {
  // Binds only; callers decide whether to listen.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied without its terminator; the zeroed address supplies one when the path is
  // shorter than `sun_path`.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(ConnectToAgent, FailsWithThePathAndTheReason) {
  morvel::testing::TempDir dir;
  // 104 bytes, the shortest length `connect_to_agent` rejects before trying.
  const std::string long_path = "/" + std::string(103, 'a');  // 104 bytes
  const std::string no_listener = dir.file("agent.sock");
  struct Case {
    std::string path;
    std::string cause;
  };
  std::vector<Case> cases = {
      {long_path, "path must be shorter than SUN_LEN"},
      {std::string("a\0b", 3), "paths must not contain interior null bytes"},
      {no_listener, "No such file or directory"},
  };
  // Another account's program that took the socket's name would hear the
  // shell's requests, search texts included.
  const std::string theirs = dir.file("theirs.sock");
  const int their_listener = bound_at(theirs);
  ASSERT_GE(their_listener, 0);
  // The case is added only when the helper could make the listener run as another account;
  // otherwise it is skipped.
  if (platform::testing::listen_as_another_account(their_listener)) {
    const struct passwd* owner = ::getpwuid(platform::testing::kAnotherAccount);
    // The expected reason carries the uid, plus the account's name only when `getpwuid` finds an
    // entry.
    cases.push_back({theirs, "what listens there runs as another account (uid 65534" +
                                 (owner ? std::string(", ") + owner->pw_name : "") +
                                 "), so nothing was sent to it"});
  }
  for (const auto& c : cases) {
    auto fd = connect_to_agent(c.path);
    ASSERT_FALSE(fd.has_value()) << c.path;
    EXPECT_EQ(fd.error().phrase(), "connecting to the agent at " + c.path);
    // Each failure carries exactly one cause under the shared phrase.
    EXPECT_EQ(fd.error().causes(), std::vector<std::string>{c.cause});
  }
  ::close(their_listener);
}

TEST(ConnectToAgent, ReachesAListeningSocket) {
  morvel::testing::TempDir dir;
  const std::string path = dir.file("agent.sock");
  const int server = bound_at(path);
  ASSERT_GE(server, 0);
  // A backlog of 1 is enough: the connect completes without an accept.
  ASSERT_EQ(::listen(server, 1), 0);
  auto fd = connect_to_agent(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().text();
  auto copy = duplicate_for_reader(*fd);
  ASSERT_TRUE(copy.has_value());
  // The reader's copy must be a different descriptor, so each end can be closed on its own.
  EXPECT_NE(*copy, *fd);
  ::close(*copy);
  ::close(*fd);
  ::close(server);
}

}  // namespace
}  // namespace morvel::shell
