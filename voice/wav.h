// Reads a WAV file for manual transcription (`--wav`): 16-bit PCM or 32-bit
// float, any channel count (mixed down to mono), any rate above 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::voice {

struct WavAudio {
  std::vector<float> samples;  // mono
  uint32_t rate = 0;           // Hz, at least 1
};

// The error's text is what the helper reports: the system's words when the
// file cannot be read, else what is wrong with it ("not a WAV file", ...).
Result<WavAudio> read_wav(const std::filesystem::path& path);

// The same rules over bytes already in memory.
Result<WavAudio> parse_wav(std::string_view bytes);

}  // namespace morvel::voice
