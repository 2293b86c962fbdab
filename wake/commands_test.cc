#include "wake/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/base64.h"

namespace morvel::wake {
namespace {

std::string far_line(uint32_t rate, std::vector<uint8_t> bytes) { return "far " + std::to_string(rate) + " " + base64_encode(bytes); }

TEST(WakeCommandsTest, Words) {
  struct Case {
    std::vector<std::string> lines;
    Command expected;
  };
  for (const Case& c : {
           Case{{"pause"}, Command::Pause},
           Case{{"  pause\t"}, Command::Listen},  // cleaned by the reader, not here
           Case{{"Pause"}, Command::Listen},
           Case{{"stop"}, Command::Stop},
           Case{{"stop", "resume"}, Command::Listen},  // the loop had not looked yet
           Case{{"pause", "far 16000 AACA/w==", "", "what"}, Command::Pause},
       }) {
    CommandState state;
    FarQueue far;
    for (const std::string& line : c.lines) apply_command_line(line, state, far);
    EXPECT_EQ(state.get(), c.expected) << c.lines.front();
  }
}

TEST(WakeCommandsTest, FarLines) {
  {
    std::optional<FarChunk> chunk = parse_far_line(far_line(16000, {0x00, 0x80, 0xFF, 0x7F}));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->rate, 16000u);
    EXPECT_EQ(chunk->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  }
  {  // A final odd byte is ignored; "+" before the rate and blanks around the Base64 are fine.
    std::optional<FarChunk> chunk = parse_far_line("far +48000  " + base64_encode(std::vector<uint8_t>{1, 0, 2, 0, 3}) + " ");
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->rate, 48000u);
    EXPECT_EQ(chunk->samples.size(), 2u);
  }
  for (const std::string line : {
           "far 16000", "far  AAAA", "far x16000 AAAA", "far -16000 AAAA", "far 4294967296 AAAA",
           "far 16000 AAA", "far 16000 AA=A", "far 16000 AAAA====", "far 16000 AB==",  // strict Base64
           "far 16000 AA-_", "FAR 16000 AAAA", "far16000 AAAA",
       })
    EXPECT_FALSE(parse_far_line(line)) << line;
}

TEST(WakeCommandsTest, FarQueueKeepsTheNewestTwoSeconds) {
  FarQueue queue;
  for (int i = 0; i < 30; ++i) queue.push({.rate = 16000, .samples = std::vector<float>(1600, static_cast<float>(i))});
  std::vector<FarChunk> chunks = queue.drain();
  ASSERT_EQ(chunks.size(), 20u);  // 20 × 100 ms
  EXPECT_EQ(chunks.front().samples[0], 10.0f);
  EXPECT_TRUE(queue.drain().empty());

  // A chunk longer than that keeps its newest 2 s; a chunk at a rate that can
  // never be used still counts.
  std::vector<float> long_chunk(48000 * 3);
  long_chunk.back() = 1.0f;
  queue.push({.rate = 0, .samples = std::vector<float>(16000)});
  queue.push({.rate = 48000, .samples = long_chunk});
  chunks = queue.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples.size(), 96000u);
  EXPECT_EQ(chunks[0].samples.back(), 1.0f);
}

// The command thread's reader over a pipe, as the agent writes to it.
class CommandReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  void start() { reader_ = std::thread([this] { read_wake_commands(fds_[0], state_, far_); }); }
  void write(const std::string& bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void wait_for(Command wanted) {
    for (int i = 0; i < 3000 && state_.get() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_.get(), wanted) << "the reader did not act on the line within 30 s";
  }
  void close_input() {
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
  }

  int fds_[2] = {-1, -1};
  CommandState state_;
  FarQueue far_;
  std::thread reader_;
};

TEST_F(CommandReaderTest, LinesUntilTheEndOfInput) {
  start();
  // Blanks around a word and a "\r" before the newline are dropped; a line
  // over 1 MiB is dropped whole; a far line is queued.
  write("  pause \r\n");
  write("far 16000 " + std::string(std::size_t{1} << 20, 'A') + "\n");
  write(far_line(16000, {0, 0, 0, 0}) + "\n");
  wait_for(Command::Pause);
  close_input();
  EXPECT_EQ(state_.get(), Command::Stop);
  std::vector<FarChunk> chunks = far_.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples.size(), 2u);
}

TEST_F(CommandReaderTest, ALineThatIsNotTextStopsAndReadingGoesOn) {
  start();
  write("caf\xe9\n");
  wait_for(Command::Stop);
  write("resume\n");
  wait_for(Command::Listen);
  close_input();
  EXPECT_EQ(state_.get(), Command::Stop);
}

}  // namespace
}  // namespace morvel::wake
