// A reproducible echo for tests and benchmarks: a white-noise far end, the
// microphone hearing 0.6 of it after a fixed delay, plus a faint near-end
// noise about 55 dB below the echo (a quiet room).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace morvel::echo::testing {

class SyntheticEcho {
 public:
  SyntheticEcho(int rate, int delay_ms, uint32_t seed = 7)
      : frame_(static_cast<std::size_t>(rate / 100)),
        line_(static_cast<std::size_t>(rate) * static_cast<std::size_t>(delay_ms) / 1000 + 1, 0.0f),
        random_(seed) {}

  std::size_t frame_length() const { return frame_; }

  // The next 10 ms: what was played and what the microphone heard.
  void next(float* far, float* mic) {
    for (std::size_t i = 0; i < frame_; ++i) {
      const float played = far_noise_(random_);
      line_[head_] = played;
      head_ = (head_ + 1) % line_.size();
      // line_[head_] is now the oldest sample: `delay` samples ago.
      far[i] = played;
      mic[i] = kEchoGain * line_[head_] + near_noise_(random_);
    }
  }

  static constexpr float kEchoGain = 0.6f;
  static constexpr float kFarLevel = 0.1f;  // standard deviation of the far end

 private:
  std::size_t frame_;
  std::vector<float> line_;  // the far end, delay + 1 samples
  std::size_t head_ = 0;
  std::mt19937 random_;
  std::normal_distribution<float> far_noise_{0.0f, kFarLevel};
  std::normal_distribution<float> near_noise_{0.0f, kEchoGain * kFarLevel * 0.00178f};  // -55 dB
};

// Mean power of a block of samples.
inline double power(const float* samples, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += double(samples[i]) * samples[i];
  return n ? sum / double(n) : 0.0;
}

}  // namespace morvel::echo::testing
