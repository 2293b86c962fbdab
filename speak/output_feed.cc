/*
 * Carries samples from the main thread to the audio device and waits for them to drain.
 * queue_samples and finish_playback take the feed's mutex outright, while fill_output, on the
 * audio thread, only tries it, so contention gives a silent buffer rather than a stalled callback.
 * Each fill also hands its frame values to the played sender.
 */
#include "speak/output_feed.h"

#include <thread>

#include "speak/samples.h"

namespace morvel::speak {

void queue_samples(OutputFeed& feed, std::span<const float> samples) {
  std::lock_guard guard(feed.lock);
  feed.queue.insert(feed.queue.end(), samples.begin(), samples.end());
}

template <typename Sample>
void fill_output(OutputFeed& feed, std::span<Sample> buffer) {
  // Integer division: a 5-slot buffer on 2 channels is 2 frames plus one leftover slot.
  const std::size_t frames = buffer.size() / feed.channels;
  PlayedBlock played;
  if (feed.played) played.reserve(frames);
  {
    // If try_lock fails, every frame below is silence and the queue is left as it was.
    std::unique_lock queue(feed.lock, std::try_to_lock);
    if (queue.owns_lock() && feed.stop.is_set()) feed.queue.clear();
    for (std::size_t frame = 0; frame < frames; ++frame) {
      float x = 0.0f;
      if (queue.owns_lock() && !feed.queue.empty()) {
        x = feed.queue.front();
        feed.queue.pop_front();
      }
      const Sample value = device_sample(x, Sample{});
      for (uint32_t c = 0; c < feed.channels; ++c) buffer[frame * feed.channels + c] = value;
      if (feed.played) played.push_back(x);
    }
  }
  // A part frame at the end (which a device should never ask for) is silence.
  for (std::size_t i = frames * feed.channels; i < buffer.size(); ++i) buffer[i] = device_sample(0.0f, Sample{});
  // Sent after the mutex is released, so reporting never holds up queue_samples.
  if (feed.played) feed.played->send(std::move(played));
}

template void fill_output(OutputFeed&, std::span<float>);
template void fill_output(OutputFeed&, std::span<int32_t>);
template void fill_output(OutputFeed&, std::span<int16_t>);
template void fill_output(OutputFeed&, std::span<uint16_t>);

void finish_playback(OutputFeed& feed, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !feed.stop.is_set()) {
    {
      std::lock_guard guard(feed.lock);
      if (feed.queue.empty()) break;
    }
    // Sleeps outside the lock so the audio thread can keep draining the queue meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (feed.stop.is_set()) return;
  // Skipped after a stop, since fill_output drops the queue then and nothing is left to play out.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace morvel::speak
