#include "speak/played.h"

#include <openssl/evp.h>

#include <vector>

#include "speak/events.h"

namespace morvel::speak {

std::string played_pcm(std::span<const float> samples) {
  std::vector<unsigned char> bytes;
  bytes.reserve(2 * samples.size());
  for (float x : samples) {
    const auto v = static_cast<uint16_t>(pcm16(x));
    bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    bytes.push_back(static_cast<unsigned char>(v >> 8));
  }
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void report_played(Receiver<PlayedBlock> blocks, uint32_t rate) {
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
