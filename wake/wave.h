// WAV files as the wake helper reads them: with sherpa-onnx's reader (16-bit
// PCM, mono).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace morvel::wake {

struct Wave {
  std::vector<float> samples;
  uint32_t rate = 0;
};

// Nothing when the file cannot be read as such a file.
std::optional<Wave> read_wave(const std::filesystem::path& path);

}  // namespace morvel::wake
