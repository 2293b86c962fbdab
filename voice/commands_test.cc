#include "voice/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace morvel::voice {
namespace {

// Feeds `input` through a pipe to the recording reader and gives the
// command it leaves; the writer's end is closed after `input` unless told.
RecordingCommand after(const std::string& input, bool close_input = true) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  CommandSlot command{RecordingCommand::None};
  std::thread reader([&] { read_voice_commands(fds[0], command); });
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  writer.join();
  RecordingCommand seen = RecordingCommand::None;
  if (!close_input) {
    // The reader keeps waiting for more: note what it took from the lines
    // before the end of input turns everything into a cancel.
    for (int i = 0; i < 3000 && command.load() == RecordingCommand::None; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = command.load();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return close_input ? command.load() : seen;
}

TEST(CleanCommandLine, Cases) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {Case{"stop", "stop"}, Case{" stop \r", "stop"}, Case{"stop\r\n", "stop"},
                        Case{"\tcancel  ", "cancel"}, Case{"stop\r\r", "stop"}, Case{"STOP", "STOP"},
                        Case{"\u00a0stop\u2003", "stop"}, Case{"", ""}}) {
    EXPECT_EQ(clean_command_line(c.in), c.out) << c.in;
  }
}

TEST(ReadVoiceCommands, WhatEachInputLeaves) {
  // While the input stays open only the lines count.
  EXPECT_EQ(after("stop\n", false), RecordingCommand::Stop);
  EXPECT_EQ(after(" stop \r\n", false), RecordingCommand::Stop);
  EXPECT_EQ(after("noise\ncancel\n", false), RecordingCommand::Cancel);
  EXPECT_EQ(after("stop\nnoise\n", false), RecordingCommand::Stop);
  EXPECT_EQ(after(std::string(kMaxCommandLine + 10, 'x') + "\nstop\n", false), RecordingCommand::Stop);
  // The end of input is a cancel, whatever came before.
  EXPECT_EQ(after("STOP\n"), RecordingCommand::Cancel);
  EXPECT_EQ(after(""), RecordingCommand::Cancel);
}

TEST(ReadVoiceCommands, OverlongLineIsDroppedWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  std::thread writer([&] {
    const std::string input = std::string(3 * kMaxCommandLine, 's') + "stop\nstop\n";
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "stop");
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
  writer.join();
  ::close(fds[0]);
}

TEST(ReadStopCommand, EndsOnStopOrEndOfInput) {
  for (const std::string input : {"noise\nstop\n", ""}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<std::monostate>();
    std::thread reader([fd = fds[0], tx = std::move(tx)]() mutable { read_stop_command(fd, std::move(tx)); });
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (input.empty()) ::close(fds[1]);
    auto got = rx.recv_for(std::chrono::seconds(30));
    EXPECT_TRUE(got.item) << '"' << input << '"';
    reader.join();
    if (!input.empty()) ::close(fds[1]);
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace morvel::voice
