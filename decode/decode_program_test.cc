// The built morvel-decode speaking its protocol as the agent speaks it: the
// probe, which lines get answers, how requests are read, the failure texts,
// and how the helper ends.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "proto/message.h"
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "decode/testing/program_fixture.h"

namespace morvel::decode {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(ProbeTest, SaysHeicDecodesWithoutReadingStandardInput) {
  // Standard input is a file whose offset the child would move by reading.
  const std::string input = TestFiles::get().path("probe-input");
  std::ofstream(input) << "{\"path\":\"/x\"}\n";
  int saved = ::dup(STDIN_FILENO);
  int file = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  ::dup2(file, STDIN_FILENO);
  SpawnOptions o;
  o.argv = {kHelperBinary, "--probe"};
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(p) << p.error().text();
  auto out = p->read_all(60s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "{\"heic\":true}\n");
  EXPECT_EQ(out->err, "");
  EXPECT_TRUE(out->status.success()) << out->status.text();
  EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0) << "the probe read standard input";
  ::close(file);
}

TEST(ProbeTest, OnlyTheFirstArgumentChoosesTheProbe) {
  HelperProcess helper = start_helper({"x", "--probe"});
  Answer a = ask(helper, request_line(TestFiles::get().small(), 4096));
  EXPECT_TRUE(a.ok()) << a.line;
  EXPECT_EQ(a.width(), 64u);
}

TEST(DecodeProgramTest, LinesThatAreNotOneJsonValueGetNoAnswer) {
  HelperProcess helper = start_helper();
  ASSERT_TRUE(helper.send("\nhello\n{\"path\":\"a\"} x\n" + request_line(TestFiles::get().small(), 4096)));
  helper.process().close_stdin();
  auto first = helper.read_answer();
  ASSERT_TRUE(first && *first) << (first ? "no answer" : first.error().text());
  EXPECT_EQ((*first)->line, "{\"height\":32,\"longest\":64,\"ok\":true,\"width\":64}");
  EXPECT_EQ((*first)->pixel(10, 10), (std::vector<uint8_t>{200, 100, 50}));
  auto next = helper.read_answer();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "an answer to a line that is not JSON: " << (*next)->line;
  EXPECT_TRUE(helper.process().wait().success());
}

TEST(DecodeProgramTest, MaxIsReadByItsRules) {
  // The picture is 5000 × 40, so every max shows in the frame's width.
  const std::string path = proto::json_text(TestFiles::get().wide());
  struct Case {
    std::string max;  // JSON text of "max", or empty for none
    uint32_t width;
  };
  const std::vector<Case> cases = {{"", 4096},    {"0", 1},       {"100000", 4096}, {"-5", 4096},
                                   {"2048.0", 4096}, {"1e3", 4096}, {"\"2048\"", 4096}, {"1000", 1000}};
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    const std::string line = "{\"path\":" + path + (c.max.empty() ? "" : ",\"max\":" + c.max) + "}\n";
    Answer a = ask(helper, line);
    ASSERT_TRUE(a.ok()) << line << a.line;
    EXPECT_EQ(a.width(), c.width) << line;
    EXPECT_EQ(a.longest(), 5000u) << line;
    EXPECT_EQ(a.frame.size(), std::size_t{a.width()} * a.height() * 3) << line;
  }
}

TEST(DecodeProgramTest, FailuresAreAnsweredWithTheirTextAndTheHelperGoesOn) {
  TestFiles& f = TestFiles::get();
  // A NUL ends the path early only for a reader that cuts it there; the file
  // before it is real and must not be decoded.
  const std::string with_nul = proto::json_text(f.small() + std::string(1, '\0') + "x");
  std::filesystem::create_directories(f.path("folder"));
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"max\":100}", "not a file path"},
      {"{\"path\":5}", "not a file path"},
      {"{\"path\":\"\"}", "not a file path"},
      {"{\"path\":" + with_nul + "}", "not a file path"},
      {request_line(f.path("missing.heic"), 100), "ImageIO could not open it"},
      {request_line(f.path("folder"), 100), "ImageIO could not open it"},
      {request_line(f.jpeg(), 100), "ImageIO could not open it"},
      {request_line(f.cut(), 100), "ImageIO could not open it"},
      {request_line(f.overrun(), 100), "ImageIO could not decode it"},
      {request_line(f.huge(), 100), "ImageIO decoded it to 25000x20000"},
  };
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    std::string line = c.line.ends_with('\n') ? c.line : c.line + "\n";
    Answer a = ask(helper, line);
    EXPECT_EQ(a.line, "{\"error\":" + proto::json_text(c.error) + ",\"ok\":false}") << line;
  }
  // Still serving.
  EXPECT_TRUE(ask(helper, request_line(f.small(), 100)).ok());
}

// The agent asks the size a photo claims before it reserves the decode's
// memory: told from the header alone, answered by a line without a frame,
// with the failure texts of a decode.
TEST(DecodeProgramTest, ASizeRequestTellsTheClaimedSizeAndNoFrame) {
  TestFiles& f = TestFiles::get();
  HelperProcess helper = start_helper();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {f.small(), "{\"height\":32,\"longest\":64,\"ok\":true,\"width\":64}"},
      {f.huge(), "{\"error\":\"ImageIO decoded it to 25000x20000\",\"ok\":false}"},
      {f.path("missing.heic"), "{\"error\":\"ImageIO could not open it\",\"ok\":false}"},
      {f.jpeg(), "{\"error\":\"ImageIO could not open it\",\"ok\":false}"},
  };
  for (const auto& [path, line] : cases) {
    auto told = helper.ask_size(path);
    ASSERT_TRUE(told) << told.error().text();
    EXPECT_EQ(told->line, line) << path;
  }
  // No frame came after the size: the next answer is a decode's, whole.
  Answer decoded = ask(helper, request_line(f.small(), 100));
  EXPECT_TRUE(decoded.ok()) << decoded.line;
  EXPECT_EQ(decoded.frame.size(), std::size_t{decoded.width()} * decoded.height() * 3);
}

TEST(DecodeProgramTest, LineEndsAndTheEndOfInput) {
  // "\r\n" ends a line; the last line has no "\n"; input then closes.
  HelperProcess helper = start_helper();
  const std::string small = TestFiles::get().small();
  std::string first = request_line(small, 10);
  first.insert(first.size() - 1, "\r");
  std::string last = request_line(small, 20);
  last.pop_back();
  ASSERT_TRUE(helper.send(first + last));
  helper.process().close_stdin();
  std::vector<uint32_t> widths;
  for (;;) {
    auto a = helper.read_answer();
    ASSERT_TRUE(a) << a.error().text();
    if (!*a) break;
    widths.push_back((*a)->width());
  }
  EXPECT_EQ(widths, (std::vector<uint32_t>{10, 20}));
  ExitStatus status = helper.process().wait();
  EXPECT_TRUE(status.success()) << status.text();
}

TEST(DecodeProgramTest, AReaderThatLeavesEarlyEndsTheHelperWithStatusZero) {
  // The frame (4096 × 33 × 3 bytes) is far more than the pipe holds, and the
  // reader takes 10 bytes of it before it goes.
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", "printf '%s' \"$1\" | \"$0\" | head -c 10 > /dev/null; echo \"${PIPESTATUS[1]}\"",
            kHelperBinary, request_line(TestFiles::get().wide(), 4096)};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto out = p->read_all(120s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "0\n") << "the helper's status; 141 would be SIGPIPE";
}

}  // namespace
}  // namespace morvel::decode
