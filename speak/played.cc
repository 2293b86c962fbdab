/*
 * Reports what the speaker was given as "played" events: report_played batches channel blocks
 * until they reach 20 ms, and played_pcm encodes each batch as Base64 PCM.
 */
#include "speak/played.h"

#include <vector>

#include "core/base64.h"
#include "speak/events.h"
#include "speak/samples.h"

namespace morvel::speak {

std::string played_pcm(std::span<const float> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * samples.size());
  for (float x : samples) {
    const auto v = static_cast<uint16_t>(pcm16(x));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return base64_encode(bytes);
}

void report_played(Receiver<PlayedBlock> blocks, uint32_t rate) {
  // At 48000 Hz this is 960 samples; a batch may pass it by up to one block.
  const std::size_t threshold = rate / 50;
  std::vector<float> batch;
  while (auto block = blocks.recv()) {
    batch.insert(batch.end(), block->begin(), block->end());
    if (batch.size() < threshold) continue;
    print_speak_event("played", {{"pcm", played_pcm(batch)}, {"rate", rate}});
    batch.clear();
  }
}

}  // namespace morvel::speak
