/*
 * Drives the stdio transport through two pipes instead of the real standard streams. A test writes
 * request bytes into one pipe, closes it to end input, and drains the request receiver up to the
 * end marker. Output lines sent on a channel are read back from the other pipe. Each test drops
 * its output sender and joins the writer before the pipes go away.
 */
#include "agent/serve/stdio.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;

// Holds both pipes. The destructor closes only the test's ends, in[1] and out[0], because in[0]
// and out[1] were handed to the transport. An end the test already closed is left at -1 and
// skipped.
struct Pipes {
  Pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[1], out[0]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(std::string_view text) { ASSERT_EQ(::write(in[1], text.data(), text.size()), ssize_t(text.size())); }
  // Closing the write end makes the reader thread's read return 0, which finishes the framer and
  // sends the end marker; setting -1 keeps the destructor from closing it a second time.
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Returns the next whole line from what was read so far, reading more in chunks as needed; a
  // five-second poll timeout or end of stream gives nullopt, so a test fails instead of hanging.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, size_t(n));
    }
  }
  int in[2];   // the agent reads in[0]
  int out[2];  // the agent writes out[1]
  std::string buffer;
};

// Collects items until the end marker, or until five seconds pass with nothing, so a missing end
// marker shows up as a short list rather than a hang.
std::vector<RequestItem> drain(RequestReceiver& rx) {
  std::vector<RequestItem> items;
  for (;;) {
    auto got = rx.recv_for(5s);
    if (!got.item) break;
    items.push_back(*got.item);
    if (items.back().end) break;
  }
  return items;
}

// The request's id and method, or "unreadable".
std::string what(const RequestItem& item) {
  if (item.end) return "end";
  if (!item.read.request) return "unreadable";
  return std::to_string(item.read.request->id) + " " + item.read.request->method;
}

TEST(StdioTransport, RequestsKeepTheirIdsAndEndOfInputEndsTheLoop) {
  Pipes p;
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  auto t = start_stdio_transport(std::move(rx), p.in[0], p.out[1]);
  // Traced against the expected list: the \r\n line gives "42 a", the array form gives "42 b", the
  // blank line gives no item, the repeated id gives "unreadable", and the last line without a
  // newline is still delivered when input ends.
  p.write("{\"id\":42,\"method\":\"a\"}\r\n[42,\"b\"]\n   \n{\"id\":1,\"id\":2,\"method\":\"twice\"}\n"
          "{\"id\":1,\"method\":\"last\"}");
  p.close_input();
  auto items = drain(t.requests);
  std::vector<std::string> seen;
  for (const auto& item : items) seen.push_back(what(item));
  // A key given twice is refused here: the one client's line is read as sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"42 a", "42 b", "unreadable", "1 last", "end"}));
  // Dropping the only output sender ends the writer's recv loop, so the join returns.
  tx = {};
  t.writer.join();
}

TEST(StdioTransport, ALineThatIsNotUtf8StopsLikeEndOfInput) {
  Pipes p;
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  auto t = start_stdio_transport(std::move(rx), p.in[0], p.out[1]);
  // The \xff byte makes the second line invalid UTF-8; the expected two items show the reader
  // stops there, and the third line is never delivered.
  p.write("{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"status\"}\n");
  auto items = drain(t.requests);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(what(items[0]), "1 status");
  EXPECT_TRUE(items[1].end);
  tx = {};
  t.writer.join();
}

TEST(StdioTransport, OutputLinesAreWrittenInOrderAndAClosedReaderEndsOnlyTheWriter) {
  Pipes p;
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  // Published before the transport starts: these become the first lines.
  proto::emit_event(tx, "vault", {{"thumbnailKey", "ab"}});
  proto::emit_event(tx, "logNames", proto::Json::array());
  auto t = start_stdio_transport(std::move(rx), p.in[0], p.out[1]);
  (void)proto::send_reply(tx, proto::Route{}, proto::Message::result(42, nullptr));
  EXPECT_EQ(p.read_line(), R"({"event":"vault","data":{"thumbnailKey":"ab"}})");
  EXPECT_EQ(p.read_line(), R"({"event":"logNames","data":[]})");
  EXPECT_EQ(p.read_line(), R"({"id":42,"result":null})");

  ::close(p.out[0]);
  // Set to -1 so the destructor does not close out[0] again.
  p.out[0] = -1;
  // Writing into a pipe nobody reads fails; the writer ends and the process
  // goes on. Sends then fail once the writer has let go of the channel.
  for (int i = 0; i < 100 && proto::send_reply(tx, proto::Route{}, proto::Message::result(i, nullptr)); ++i) {
    // The pause gives the writer time to fail its write and let go of the channel; the loop is
    // capped at 100 tries.
    std::this_thread::sleep_for(5ms);
  }
  t.writer.join();
  // The writer has ended and let go of its receiver, so a send now reports failure.
  EXPECT_FALSE(proto::send_reply(tx, proto::Route{}, proto::Message::result(1, nullptr)));
  // Ends input so the detached stdin thread can finish.
  p.close_input();
}

}  // namespace
}  // namespace morvel::agent
