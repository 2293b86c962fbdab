// What the speaker is fed from: the samples queued at the device's rate, the
// stop flag, and the played reports, shared by the main thread (which queues
// and waits) and the audio thread (which fills the device's buffers).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/channel.h"
#include "speak/input.h"

namespace morvel::speak {

// One block of played samples, one value per frame of one fill.
using PlayedBlock = std::vector<float>;

// Played blocks waiting for the reporter; more are dropped, never waited for.
inline constexpr std::size_t kPlayedBacklog = 64;

struct OutputFeed {
  OutputFeed(StopFlag stop, uint32_t channels, std::optional<Sender<PlayedBlock>> played)
      : stop(std::move(stop)), channels(channels), played(std::move(played)) {}

  // Mono samples at the device's rate, oldest first. Held only to append, to
  // look whether it is empty and to fill one buffer.
  std::mutex lock;
  std::deque<float> queue;

  const StopFlag stop;
  const uint32_t channels;  // at least 1
  const std::optional<Sender<PlayedBlock>> played;
};

// Appends samples (already at the device's rate).
void queue_samples(OutputFeed& feed, std::span<const float> samples);

// Fills one interleaved buffer of the device's sample type, each frame
// taking the next queued sample (silence once the queue is empty) on every
// channel. Once the stop flag is set, the queue is dropped and silence
// follows. Never waits: while the main thread holds the queue, the buffer is
// silence. Every frame's value, silence included, is offered to the played
// channel.
template <typename Sample>
void fill_output(OutputFeed& feed, std::span<Sample> buffer);

// Returns once the queue is empty, after `limit`, or within 30 ms of the stop
// flag being set; when the flag is clear it then waits 150 ms more for what
// the device still holds.
void finish_playback(OutputFeed& feed, std::chrono::milliseconds limit = std::chrono::seconds(60));

extern template void fill_output(OutputFeed&, std::span<float>);
extern template void fill_output(OutputFeed&, std::span<int32_t>);
extern template void fill_output(OutputFeed&, std::span<int16_t>);
extern template void fill_output(OutputFeed&, std::span<uint16_t>);

}  // namespace morvel::speak
