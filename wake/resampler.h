// sherpa-onnx's linear resampler, bringing one stream of audio at any rate
// to the 16 kHz the wake helper works at: cut-off 0.495 × min(rate, 16000)
// Hz and 6 zero crossings. Successive calls continue one stream; flushing
// ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct SherpaOnnxLinearResampler;

namespace morvel::wake {

inline constexpr uint32_t kRate = 16000;

// The highest input rate a resampler is made for. The library's filter
// table grows with the rate, and no sound device runs faster; a far line or
// a file claiming more is refused rather than allowed to claim the memory.
inline constexpr uint32_t kMaxInputRate = 384000;

class LinearResampler {
 public:
  // Nothing for a rate of 0 or above kMaxInputRate, which the library
  // cannot (or should not) be asked to bring to 16 kHz.
  static std::optional<LinearResampler> make(uint32_t input_rate);

  uint32_t input_rate() const { return rate_; }
  // The 16 kHz samples for `samples`; `flush` ends the stream.
  std::vector<float> resample(std::span<const float> samples, bool flush);

 private:
  struct Destroy {
    void operator()(const SherpaOnnxLinearResampler* r) const;
  };
  LinearResampler(uint32_t rate, const SherpaOnnxLinearResampler* r) : rate_(rate), resampler_(r) {}

  uint32_t rate_;
  std::unique_ptr<const SherpaOnnxLinearResampler, Destroy> resampler_;
};

// The whole of `samples` at `rate` brought to 16 kHz (flushed); a copy at
// 16 kHz already; nothing when the rate is refused.
std::optional<std::vector<float>> to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace morvel::wake
