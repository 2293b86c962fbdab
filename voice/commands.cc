/*
 * Reads command lines from a descriptor and turns them into recording commands or a stop signal.
 * LineReader buffers raw reads and hands out lines one at a time, skipping any line longer than
 * kMaxCommandLine. The two reader loops clean each line and act on exact matches of "stop" and
 * "cancel".
 */
#include "voice/commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>

#include "core/utf8.h"

namespace morvel::voice {

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    // Lines already in the buffer are handed out before any new read, so one read holding several
    // lines yields them in order.
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      // A newline after an overlong stretch ends the dropped line; its tail is discarded and the
      // flag is reset for the next line.
      const bool dropped = overlong_;
      overlong_ = false;
      if (!dropped) line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      if (!dropped) return Status::Line;
      continue;
    }
    // The limit is checked only when no newline is waiting. The buffer is cleared but the flag
    // stays set until the line's newline arrives.
    if (buffer_.size() > kMaxCommandLine) {
      overlong_ = true;
      buffer_.clear();
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error;
    if (n == 0) {
      // A last line without "\n" still counts.
      if (buffer_.empty() || overlong_) return Status::End;
      line = std::move(buffer_);
      buffer_.clear();
      return Status::Line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string_view clean_command_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Invalid UTF-8 is only stripped of its line ending, not trimmed.
  return is_valid_utf8(line) ? trim_unicode_space(line) : line;
}

void read_voice_commands(int fd, CommandSlot& command) {
  LineReader reader(fd);
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::End:
        command.store(RecordingCommand::Cancel);
        return;
      case LineReader::Status::Error:
        command.store(RecordingCommand::Cancel);
        // Reading goes on; a descriptor that keeps failing is not spun on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case LineReader::Status::Line: {
        const std::string_view word = clean_command_line(line);
        // The match is exact and case-sensitive, so "STOP" is ignored.
        if (word == "stop") command.store(RecordingCommand::Stop);
        if (word == "cancel") command.store(RecordingCommand::Cancel);
        break;
      }
    }
  }
}

void read_stop_command(int fd, Sender<std::monostate> stop) {
  LineReader reader(fd);
  std::string line;
  for (;;) {
    const LineReader::Status status = reader.next(line);
    // Any non-line status or the first "stop" ends the loop, and the single send follows either
    // way.
    if (status != LineReader::Status::Line || clean_command_line(line) == "stop") break;
  }
  stop.send({});
}

}  // namespace morvel::voice
