// Standard input of the speech helper: the one line to speak, then the stop
// signal (any further line, or the end of input). The content of the stop
// line is never looked at.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"

namespace morvel::speak {

// Set once, when standard input is done with, and never cleared. Copies
// share one flag; it may be read from any thread, the audio thread included.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Reads `fd` line by line: a line ends at "\n" or at the end of input, and
// loses one "\n" and then one "\r". The first line goes on `line` when one is
// given (dropped when the receiver is gone) and the sender is let go; the
// next line, or the first without a sender, ends the reading, as do the end
// of input, a read error and a line that is not UTF-8. On ending the flag is
// set and a sender still held is let go, so a receiver still waiting sees
// the channel closed.
void read_speak_input(int fd, StopFlag stop, std::optional<Sender<std::string>> line);

// Runs read_speak_input on standard input on a thread of its own that is
// never joined: the process ends while it may still wait in a read.
void start_speak_input(StopFlag stop, std::optional<Sender<std::string>> line = std::nullopt);

}  // namespace morvel::speak
