/*
 * Runs read_speak_input on its own thread against a pipe, then checks what reached the channel and
 * whether the shared StopFlag got set. The destructor closes the write end before joining, so a
 * reader blocked in read sees end of input and returns. The read end is closed only after the
 * join.
 */
#include "speak/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/bytes.h"

namespace morvel::speak {
namespace {

using namespace std::chrono_literals;

// The reader on a pipe the test writes to.
class InputPipe {
 public:
  explicit InputPipe(bool with_channel) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    // Left empty without a channel, so the reader has nowhere to send and stops at its first line.
    std::optional<Sender<std::string>> sender;
    if (with_channel) {
      auto [tx, rx] = make_channel<std::string>();
      sender = std::move(tx);
      lines_ = std::move(rx);
    }
    // stop_ is passed by copy, but copies share one flag, so stopped_within sees what the reader
    // sets.
    reader_ = std::thread(read_speak_input, read_end_, stop_, std::move(sender));
  }
  ~InputPipe() {
    close_input();
    reader_.join();
    ::close(read_end_);
  }

  void write(std::string_view bytes) { ASSERT_TRUE(write_all(write_end_, bytes)); }
  void close_input() {
    // write_end_ becomes -1 once closed, so a test's explicit close and the destructor's close
    // never close it twice.
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  // The one line, or nothing when the channel closed without one.
  std::optional<std::string> line() {
    // An empty item with closed set means the reader let the sender go without sending, as for
    // empty or non-UTF-8 input.
    auto got = lines_.recv_for(20s);
    EXPECT_TRUE(got.item || got.closed) << "no line and no end within 20 s";
    return got.item;
  }
  // Polls every 5 ms and reads the flag once more after the deadline, so a flag set at the last
  // moment still counts.
  bool stopped_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop_.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return stop_.is_set();
  }
  const StopFlag& stop() const { return stop_; }

 private:
  int read_end_ = -1, write_end_ = -1;
  StopFlag stop_;
  Receiver<std::string> lines_;
  std::thread reader_;
};

TEST(SpeakInput, TheFirstLineIsTheTextAsSent) {
  struct Case {
    std::string_view input;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"", std::nullopt},                        // closed before any line
      {"hello there\n", "hello there"},
      {"hello\r\n", "hello"},                    // one "\r" before the "\n" goes
      {"hello\r\r\n", "hello\r"},
      {"last line", "last line"},                // no "\n" before the end still counts
      {"stop\n", "stop"},                        // never interpreted
      {"\n", ""},                                // blank: the program decides
      {"  two  spaces \n", "  two  spaces "},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
      {"bad \xff byte\n", std::nullopt},         // not UTF-8: no line at all
  };
  // Each input is written whole and then closed, so after its one line the reader always reaches
  // end of input and must have stopped.
  for (const Case& c : cases) {
    InputPipe input(true);
    input.write(c.input);
    input.close_input();
    EXPECT_EQ(input.line(), c.line) << c.input;
    EXPECT_TRUE(input.stopped_within(20s)) << c.input;
  }
}

TEST(SpeakInput, TheSecondLineStopsWhileInputStaysOpen) {
  InputPipe input(true);
  input.write("speak this\n");
  EXPECT_EQ(input.line(), "speak this");
  // The pipe stays open here, so only the second line, not end of input, can set the flag below.
  EXPECT_FALSE(input.stop().is_set());
  input.write("stop\n");
  EXPECT_TRUE(input.stopped_within(20s)) << "a second line did not stop the reader";
}

TEST(SpeakInput, WithoutAChannelTheFirstLineStops) {
  InputPipe input(false);
  input.write("anything\n");
  EXPECT_TRUE(input.stopped_within(20s));
}

}  // namespace
}  // namespace morvel::speak
