/*
 * Reads a WAV through sherpa-onnx's reader into float samples and a rate; an absent file, a throw,
 * a null result or a nonpositive rate gives nothing.
 */
#include "wake/wave.h"

#include "wake/sherpa.h"

namespace morvel::wake {

std::optional<Wave> read_wave(const std::filesystem::path& path) {
  // The library would note a missing file on standard error itself.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const SherpaOnnxWave* wave = nullptr;
  try {
    wave = SherpaOnnxReadWave(path.c_str());
  } catch (...) {
    return std::nullopt;
  }
  if (!wave) return std::nullopt;
  Wave out;
  // Otherwise the rate stays 0, and nothing is returned after the free.
  if (wave->sample_rate > 0 && wave->num_samples >= 0 && (wave->samples || wave->num_samples == 0)) {
    out.rate = static_cast<uint32_t>(wave->sample_rate);
    out.samples.assign(wave->samples, wave->samples + wave->num_samples);
  }
  SherpaOnnxFreeWave(wave);
  if (out.rate == 0) return std::nullopt;
  return out;
}

}  // namespace morvel::wake
