// What the agent writes to the wake helper while it listens or enrols: the
// command words "stop", "pause" and "resume", and "far" lines carrying the
// audio the computer is playing (the echo reference). A thread of its own
// reads them; the listening loop sees their effect through the command
// state and the far queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace morvel::wake {

// One byte, last writer wins: the loop acts on what it finds when it looks.
enum class Command : uint8_t { Listen = 0, Pause = 1, Stop = 2 };

class CommandState {
 public:
  void set(Command c) { value_.store(c, std::memory_order_relaxed); }
  Command get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Command> value_{Command::Listen};
};

// Played audio as the far line carried it: mono, at the player's rate.
struct FarChunk {
  uint32_t rate = 0;
  std::vector<float> samples;
};

// Far chunks waiting for the listening loop, oldest first. The loop empties
// it at every microphone chunk, but while it is busy elsewhere (a paused
// microphone, a transcription) the queue keeps only the newest 2 s, so a
// steady stream of far lines cannot grow the helper's memory.
class FarQueue {
 public:
  static constexpr double kMaxSeconds = 2.0;

  void push(FarChunk chunk);
  // Everything queued, in arrival order; the queue is left empty.
  std::vector<FarChunk> drain();

 private:
  static double seconds(const FarChunk& chunk);

  std::mutex lock_;
  std::deque<FarChunk> chunks_;
  double queued_seconds_ = 0.0;
};

// The far chunk of a line that begins with "far ": the rate (unsigned
// decimal, "+" allowed), a space, then strict standard Base64 of 16-bit
// little-endian samples (a final odd byte ignored). Nothing for a line that
// does not read.
std::optional<FarChunk> parse_far_line(std::string_view line);

// Acts on one cleaned command line.
void apply_command_line(std::string_view line, CommandState& state, FarQueue& far);

// The command thread's body: reads `fd` to its end. The end of input, a
// read error or a line that is not UTF-8 set the state to stop; reading
// goes on after the last two.
void read_wake_commands(int fd, CommandState& state, FarQueue& far);

}  // namespace morvel::wake
