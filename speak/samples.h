// Sample conversions of the speech helper: 24 kHz speech to the device's
// rate, float samples to the device's sample types, and the 16-bit PCM that
// leaves the helper in "played" reports and WAV files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvel::speak {

// The model's and the chime's rate.
inline constexpr uint32_t kSpeechRate = 24000;

// 16-bit PCM as it leaves the helper: clamped to -1..1, times 32767,
// truncated toward zero; NaN gives 0 (so -1.0 gives -32767).
int16_t pcm16(float x);

// 24000 Hz samples at `rate` by linear interpolation, without filtering:
// floor(n / (24000 / rate)) samples, sample i read at 24000 / rate * i, the
// last input sample repeated past the end. At 24000 Hz, and for no input,
// the samples are kept as they are.
std::vector<float> to_device_rate(std::span<const float> samples, uint32_t rate);

// One sample as a device of each type takes it.
inline float device_sample(float x, float) { return x; }
// x * 2^31, truncated toward zero and saturated.
int32_t device_sample(float x, int32_t);
// x * 32768, truncated toward zero and clamped to -32768..32767.
int16_t device_sample(float x, int16_t);
// The 16-bit signed value plus 32768.
uint16_t device_sample(float x, uint16_t);

}  // namespace morvel::speak
