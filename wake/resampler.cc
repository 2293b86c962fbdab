/*
 * Wraps sherpa-onnx's linear resampler so that audio at any accepted rate reaches 16 kHz. make
 * refuses rates of 0 or above kMaxInputRate and catches creation failures. resample feeds a buffer
 * to one stream in parts, and to_16k resamples a whole buffer in a single flushed call.
 */
#include "wake/resampler.h"

#include <algorithm>
#include <climits>

#include "wake/sherpa.h"

namespace morvel::wake {

void LinearResampler::Destroy::operator()(const SherpaOnnxLinearResampler* r) const {
  SherpaOnnxDestroyLinearResampler(r);
}

std::optional<LinearResampler> LinearResampler::make(uint32_t input_rate) {
  if (input_rate == 0 || input_rate > kMaxInputRate) return std::nullopt;
  // Kept below both Nyquist limits: a 48000 Hz input gives 7920 Hz, and an 8000 Hz input gives
  // 3960 Hz.
  const float cutoff = 0.495f * static_cast<float>(std::min(input_rate, kRate));
  const SherpaOnnxLinearResampler* r = nullptr;
  try {  // the library is C++ inside; an exception must not cross into the loop
    r = SherpaOnnxCreateLinearResampler(static_cast<int32_t>(input_rate), static_cast<int32_t>(kRate), cutoff, 6);
  } catch (...) {
    return std::nullopt;
  }
  if (!r) return std::nullopt;
  return LinearResampler(input_rate, r);
}

std::vector<float> LinearResampler::resample(std::span<const float> samples, bool flush) {
  std::vector<float> out;
  // The library counts samples in 32 bits; a longer buffer goes in parts.
  constexpr std::size_t kPart = std::size_t{1} << 24;
  std::size_t at = 0;
  // Runs once even for an empty span, so a bare flush still reaches the library.
  do {
    const std::size_t n = std::min(kPart, samples.size() - at);
    const bool last = at + n == samples.size();
    // Only the last part flushes, so the stream is not ended in the middle of a buffer.
    const SherpaOnnxResampleOut* part = SherpaOnnxLinearResamplerResample(
        resampler_.get(), samples.data() + at, static_cast<int32_t>(n), flush && last ? 1 : 0);
    if (part) {
      if (part->samples && part->n > 0) out.insert(out.end(), part->samples, part->samples + part->n);
      // Each output is freed once it has been copied.
      SherpaOnnxLinearResamplerResampleFree(part);
    }
    at += n;
  } while (at < samples.size());
  return out;
}

std::optional<std::vector<float>> to_16k(std::span<const float> samples, uint32_t rate) {
  if (rate == kRate) return std::vector<float>(samples.begin(), samples.end());
  std::optional<LinearResampler> resampler = LinearResampler::make(rate);
  if (!resampler) return std::nullopt;
  return resampler->resample(samples, true);
}

}  // namespace morvel::wake
