/*
 * Bounds the audio waiting between a forwarding thread and a slow consumer. push appends a block
 * and drops the oldest ones while the total sample count exceeds the cap, which is keep_seconds ×
 * rate. pop hands out the oldest block, waiting up to a limit. Every field is guarded by lock_,
 * and overflowing_ limits the drop note to one per overflow, ending once the queue empties.
 */
#include "wake/backlog.h"

#include <cstdio>
#include <thread>

namespace morvel::wake {

// At 16000 Hz with the default 30 s, the cap is 480000 samples.
AudioBacklog::AudioBacklog(uint32_t rate, double keep_seconds)
    : cap_(static_cast<std::size_t>(keep_seconds * rate)) {}

void AudioBacklog::push(voice::Block block) {
  bool dropped = false;
  {
    std::lock_guard guard(lock_);
    samples_ += block.size();
    blocks_.push_back(std::move(block));
    // The newest block is always kept, even one larger than the cap on its own.
    while (samples_ > cap_ && blocks_.size() > 1) {
      samples_ -= blocks_.front().size();
      blocks_.pop_front();
      dropped = true;
    }
    // dropped stays true only for the first drop of an overflow, so the note prints once.
    if (dropped && !overflowing_) {
      overflowing_ = true;
    } else {
      dropped = false;  // noted already in this overflow
    }
  }
  // The note is written after the lock is released, so a consumer is not held up by the stderr
  // write.
  if (dropped) {
    static constexpr char kNote[] = "the microphone's audio piled up while listening was busy: older audio was dropped\n";
    std::fwrite(kNote, 1, sizeof kNote - 1, stderr);
    std::fflush(stderr);
  }
  ready_.notify_one();
}

void AudioBacklog::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

AudioBacklog::Next AudioBacklog::pop(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // On timeout with nothing queued and capture not ended, the empty branch returns no block and
  // closed false.
  ready_.wait_for(guard, limit, [&] { return !blocks_.empty() || closed_; });
  Next next;
  if (blocks_.empty()) {
    // closed is reported only once the queue is empty, so blocks pushed before close are still
    // delivered.
    next.closed = closed_;
    overflowing_ = false;
    return next;
  }
  next.block = std::move(blocks_.front());
  blocks_.pop_front();
  samples_ -= next.block->size();
  if (blocks_.empty()) overflowing_ = false;
  return next;
}

std::shared_ptr<AudioBacklog> forward_microphone(Receiver<voice::Block> samples, uint32_t rate) {
  auto backlog = std::make_shared<AudioBacklog>(rate);
  // The thread holds its own shared_ptr, so the backlog outlives the caller's copy. When recv
  // yields nothing, the loop ends and the backlog is closed.
  std::thread([samples = std::move(samples), backlog]() mutable {
    while (std::optional<voice::Block> block = samples.recv()) backlog->push(std::move(*block));
    backlog->close();
  }).detach();
  return backlog;
}

}  // namespace morvel::wake
