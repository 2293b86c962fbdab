// Microphone audio between the capture thread and a loop that may be busy
// for seconds (a transcription in the second check or in enrolment): a
// forwarding thread takes each block off the capture channel at once, and at
// most 30 s of audio wait for the loop. Older blocks are dropped, with one
// note on standard error each time the backlog overflows, so a stalled loop
// cannot exhaust memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/channel.h"
#include "voice/audio.h"

namespace morvel::wake {

class AudioBacklog {
 public:
  AudioBacklog(uint32_t rate, double keep_seconds = 30.0);

  void push(voice::Block block);
  // No more blocks will come.
  void close();

  struct Next {
    std::optional<voice::Block> block;
    bool closed = false;  // capture ended and nothing is left
  };
  // The oldest block, waiting at most `limit` for one.
  Next pop(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<voice::Block> blocks_;
  std::size_t samples_ = 0;
  std::size_t cap_;
  bool closed_ = false;
  bool overflowing_ = false;
};

// Starts the forwarding thread over the microphone's channel; the backlog
// closes when capture ends.
std::shared_ptr<AudioBacklog> forward_microphone(Receiver<voice::Block> samples, uint32_t rate);

}  // namespace morvel::wake
