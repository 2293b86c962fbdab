// The helper's standard input: command lines from the agent ("stop" ends a
// recording early and transcribes it, "cancel" abandons it; the end of input
// counts as "cancel"), read on a detached thread of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.h"

namespace morvel::voice {

enum class RecordingCommand : uint8_t { None = 0, Stop = 1, Cancel = 2 };

// Shared by the reader and the recording loop; no ordering beyond the byte.
using CommandSlot = std::atomic<RecordingCommand>;

// The longest command line kept; a longer one is read past and dropped, so
// a runaway writer cannot grow the helper's memory.
inline constexpr std::size_t kMaxCommandLine = std::size_t{1} << 20;

// Reads lines from a descriptor: each without its "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { Line, End, Error };
  // The next line (over-long lines are skipped), the end of input, or a read
  // error (the caller may read again).
  Status next(std::string& line);

 private:
  int fd_;
  std::string buffer_;
  bool overlong_ = false;  // dropping the rest of a line past the limit
};

// One "\n" off the end, then one "\r", then white space at both ends.
std::string_view clean_command_line(std::string_view line);

// The recording mode's reader: "stop" and "cancel" set the slot; a read error
// sets cancel and reading goes on; the end of input sets cancel and ends.
void read_voice_commands(int fd, CommandSlot& command);

// The meter's reader: the first "stop", a read error or the end of input
// sends one message and ends.
void read_stop_command(int fd, Sender<std::monostate> stop);

}  // namespace morvel::voice
