// The request loop with a stand-in decoder: how lines become requests, what
// gets an answer, the exact answer bytes, and how the loop ends.
#include "decode/request_loop.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode/request.h"

namespace morvel::decode {
namespace {

struct Call {
  std::string path;
  uint32_t max;
  bool operator==(const Call&) const = default;
};

// A decoder that records what it was asked and answers a 1×1 frame of bytes
// 1, 2, 3, or "no such photo" for the path "/gone".
class FakeDecoder {
 public:
  DecodeStep step() {
    return [this](std::string_view path, uint32_t max) -> Result<DecodedFrame> {
      calls.push_back({std::string(path), max});
      if (path == "/gone") return fail("no such photo");
      return DecodedFrame{1, 1, 4032, {1, 2, 3}};
    };
  }
  // The size asked for alone: 4032×3024, never decoded.
  SizeStep size() {
    return [this](std::string_view path) -> Result<PictureSize> {
      sized.push_back(std::string(path));
      if (path == "/gone") return fail("no such photo");
      return PictureSize{4032, 3024};
    };
  }
  std::vector<Call> calls;
  std::vector<std::string> sized;
};

int memory_file(std::string_view bytes) {
  int fd = ::memfd_create("decode-loop", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_back(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Serves `input` to the end and gives everything written.
std::string serve(std::string_view input, const DecodeStep& step, const SizeStep& size = {}) {
  int in = memory_file(input), out = memory_file("");
  serve_requests(in, out, step, size);
  std::string written = read_back(out);
  ::close(in);
  ::close(out);
  return written;
}

const std::string kSuccess = "{\"height\":1,\"longest\":4032,\"ok\":true,\"width\":1}\n\x01\x02\x03";

TEST(RequestLoopTest, AnswersOnlyLinesThatAreOneJsonValue) {
  FakeDecoder fake;
  std::string out = serve(
      "\n"
      "hello\n"
      "{\"path\":\"/a\"} x\n"
      "{\"path\":\"/b\",\"max\":64} \t\r\n"
      "[1, 2]\n"
      "{\"path\":\"/gone\",\"extra\":{\"deep\":[1]}}\n"
      "{\"path\":\"/last\",\"max\":9000}",  // no "\n": still a line
      fake.step());
  EXPECT_EQ(fake.calls, (std::vector<Call>{{"/b", 64}, {"", 4096}, {"/gone", 4096}, {"/last", 4096}}));
  EXPECT_EQ(out, kSuccess + kSuccess + "{\"error\":\"no such photo\",\"ok\":false}\n" + kSuccess);
}

// The agent reserves a decode's memory from the size the photo claims,
// before asking for the frame: a size request decodes nothing and is
// answered by a line alone; "size" other than true is a decode request.
TEST(RequestLoopTest, ASizeRequestIsAnsweredWithoutDecodingOrAFrame) {
  FakeDecoder fake;
  std::string out = serve(
      "{\"path\":\"/a.heic\",\"size\":true}\n"
      "{\"path\":\"/gone\",\"size\":true}\n"
      "{\"path\":\"/b.heic\",\"size\":false,\"max\":64}\n"
      "{\"path\":\"/c.heic\",\"size\":1}\n",
      fake.step(), fake.size());
  EXPECT_EQ(fake.sized, (std::vector<std::string>{"/a.heic", "/gone"}));
  EXPECT_EQ(fake.calls, (std::vector<Call>{{"/b.heic", 64}, {"/c.heic", 4096}}));
  EXPECT_EQ(out, "{\"height\":3024,\"longest\":4032,\"ok\":true,\"width\":4032}\n"
                 "{\"error\":\"no such photo\",\"ok\":false}\n" +
                     kSuccess + kSuccess);
}

TEST(RequestLoopTest, RequestsTakePathAndMaxByTheirRules) {
  struct Case {
    std::string line;
    Call expected;
  };
  const std::vector<Case> cases = {
      {R"({"path":"/p"})", {"/p", 4096}},
      {R"({"path":"/p","max":0})", {"/p", 1}},
      {R"({"path":"/p","max":1})", {"/p", 1}},
      {R"({"path":"/p","max":4096})", {"/p", 4096}},
      {R"({"path":"/p","max":100000})", {"/p", 4096}},
      {R"({"path":"/p","max":18446744073709551616})", {"/p", 4096}},
      {R"({"path":"/p","max":-5})", {"/p", 4096}},
      {R"({"path":"/p","max":-0})", {"/p", 4096}},
      {R"({"path":"/p","max":2048.0})", {"/p", 4096}},
      {R"({"path":"/p","max":1e3})", {"/p", 4096}},
      {R"({"path":"/p","max":"2048"})", {"/p", 4096}},
      {R"({"path":"/p","max":null})", {"/p", 4096}},
      {R"({"max":12})", {"", 12}},
      {R"({"path":5,"max":12})", {"", 12}},
      {R"("/p")", {"", 4096}},
      {R"({"path":"a\u0000b"})", {std::string("a\0b", 3), 4096}},
      {R"({"path":"/caf\u00e9 \"x\""})", {"/caf\xc3\xa9 \"x\"", 4096}},
  };
  for (const auto& c : cases) {
    FakeDecoder fake;
    serve(c.line + "\n", fake.step());
    EXPECT_EQ(fake.calls, std::vector<Call>{c.expected}) << c.line;
  }
}

// The agent sends with each decode the memory it set aside for it; the
// decode cannot map more than that (and room for the decoder's thread),
// whatever the file turns out to hold, and the bound goes with the decode.
TEST(RequestLoopTest, ADecodeMapsNoMoreThanTheMemoryItWasGiven) {
  constexpr std::size_t kPicture = std::size_t{1} << 30;
  const DecodeStep step = [](std::string_view, uint32_t) -> Result<DecodedFrame> {
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[kPicture]);
    if (!whole) return fail("out of memory");
    return DecodedFrame{1, 1, 4032, {1, 2, 3}};
  };
  const std::string out = serve(
      "{\"path\":\"/a.heic\",\"memory\":1048576}\n"
      "{\"path\":\"/a.heic\",\"memory\":2147483648}\n"
      "{\"path\":\"/a.heic\"}\n"
      "{\"path\":\"/a.heic\",\"memory\":\"1048576\"}\n",
      step);
  EXPECT_EQ(out, "{\"error\":\"out of memory\",\"ok\":false}\n" + kSuccess + kSuccess + kSuccess);
}

TEST(RequestLoopTest, ALineThatIsNotUtf8EndsTheLoopAfterTheLinesBeforeIt) {
  FakeDecoder fake;
  std::string out = serve("{\"path\":\"/a\"}\n{\"path\":\"/\xff\"}\n{\"path\":\"/c\"}\n", fake.step());
  EXPECT_EQ(fake.calls, (std::vector<Call>{{"/a", 4096}}));
  EXPECT_EQ(out, kSuccess);
}

// A reader waits for an answer to every request it writes: a line past the
// 16 MiB limit is answered with a failure (and never held whole), and the
// request after it is served.
TEST(RequestLoopTest, ALineOverTheLimitIsAnsweredAndTheNextOneServed) {
  const std::string too_long = "{\"path\":\"/" + std::string(proto::kMaxLineBytes, 'a') + "\"}";
  // {"path":"/aa…a"} of exactly the limit, "\r" included.
  const std::string at_limit = "{\"path\":\"/" + std::string(proto::kMaxLineBytes - 13, 'a') + "\"}\r";
  const std::string refused = "{\"error\":\"the request is longer than 16 MiB\",\"ok\":false}\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> asked;  // the paths the decoder was asked for
    std::string answers;
  };
  const std::vector<Case> cases = {
      {"then a request", too_long + "\n{\"path\":\"/b\"}\n", {"/b"}, refused + kSuccess},
      {"as the last line", "{\"path\":\"/b\"}\n" + too_long, {"/b"}, kSuccess + refused},
      {"not JSON either", std::string(proto::kMaxLineBytes + 1, '~') + "\n{\"path\":\"/b\"}", {"/b"},
       refused + kSuccess},
      {"at the limit", at_limit + "\n", {"/" + std::string(proto::kMaxLineBytes - 13, 'a')}, kSuccess},
  };
  // Long texts are compared by their length and first bytes, so a failure
  // does not print 16 MiB.
  auto shown = [](const std::string& text) {
    return text.size() <= 64 ? text : text.substr(0, 16) + "… (" + std::to_string(text.size()) + " bytes)";
  };
  for (const auto& c : cases) {
    FakeDecoder fake;
    const std::string out = serve(c.input, fake.step());
    std::vector<std::string> asked, expected;
    for (const auto& call : fake.calls) asked.push_back(shown(call.path));
    for (const auto& path : c.asked) expected.push_back(shown(path));
    EXPECT_EQ(asked, expected) << c.name;
    EXPECT_EQ(out, c.answers) << c.name;
  }
}

TEST(RequestLoopTest, UnreadableInputEndsTheLoopWithoutAnAnswer) {
  FakeDecoder fake;
  int out = memory_file("");
  serve_requests(-1, out, fake.step(), fake.size());
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(read_back(out), "");
  ::close(out);
}

TEST(RequestLoopTest, AReaderThatWentAwayEndsTheLoop) {
  // As in the helper, a write to a closed pipe is an error, not a signal.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  FakeDecoder fake;
  int in = memory_file("{\"path\":\"/a\"}\n{\"path\":\"/b\"}\n");
  serve_requests(in, pipe_fds[1], fake.step(), fake.size());
  EXPECT_EQ(fake.calls.size(), 1u) << "the loop went on after the write failed";
  ::close(in);
  ::close(pipe_fds[1]);
  std::signal(SIGPIPE, old);
}

TEST(RequestLoopDeathTest, AFrameThatBreaksTheLimitsIsNeverWritten) {
  struct Case {
    const char* what;
    DecodedFrame frame;
  };
  const std::vector<Case> cases = {
      {"longer than asked", DecodedFrame{9, 1, 9, std::vector<uint8_t>(27)}},
      {"empty", DecodedFrame{0, 1, 9, {}}},
      {"short of bytes", DecodedFrame{2, 2, 9, std::vector<uint8_t>(11)}},
  };
  for (const auto& c : cases) {
    DecodeStep step = [&](std::string_view, uint32_t) -> Result<DecodedFrame> { return c.frame; };
    EXPECT_DEATH(serve("{\"path\":\"/a\",\"max\":8}\n", step), "the decoder made") << c.what;
  }
}

TEST(AnswerLinesTest, KeysAreCompactAndInByteOrder) {
  EXPECT_EQ(success_line(2048, 1536, 4032), "{\"height\":1536,\"longest\":4032,\"ok\":true,\"width\":2048}\n");
  EXPECT_EQ(failure_line("ImageIO decoded it to 25000x20000"),
            "{\"error\":\"ImageIO decoded it to 25000x20000\",\"ok\":false}\n");
  EXPECT_EQ(probe_line(true), "{\"heic\":true}\n");
  EXPECT_EQ(probe_line(false), "{\"heic\":false}\n");
}

}  // namespace
}  // namespace morvel::decode
