#include "echo/echo_handle.h"

#include <algorithm>
#include <cmath>
#include <new>

// webrtc's Config finds an option by the address of a static local of
// `Config::identifier<T>()`, and the module looks it up with its own
// library's copy. A copy of ours would be another key, and the options would
// silently stay off; exporting ours to have it merged would add to the
// library's five functions. So the two options we set use the module
// library's keys themselves, by their symbols, which the linker checks
// (--no-undefined) and the loader binds.
extern char morvel_extended_filter_key __asm__("_ZZN6webrtc6Config10identifierINS_14ExtendedFilterEEEPvvE14id_placeholder");
extern char morvel_delay_agnostic_key __asm__("_ZZN6webrtc6Config10identifierINS_13DelayAgnosticEEEPvvE14id_placeholder");

namespace webrtc {
template <>
Config::OptionIdentifier Config::identifier<ExtendedFilter>() {
  return &morvel_extended_filter_key;
}
template <>
Config::OptionIdentifier Config::identifier<DelayAgnostic>() {
  return &morvel_delay_agnostic_key;
}
}  // namespace webrtc

namespace morvel::echo {
namespace {

// Copies a frame, replacing every sample that is not finite by 0: the module
// says nothing of such input, and its adaptive state must not depend on it.
void copy_finite(const float* from, float* to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = std::isfinite(from[i]) ? from[i] : 0.0f;
}

bool all_finite(const float* samples, std::size_t n) {
  return std::all_of(samples, samples + n, [](float s) { return std::isfinite(s); });
}

}  // namespace

bool accepts(int rate, bool linear) {
  if (rate == 16000) return true;
  return (rate == 32000 || rate == 48000) && !linear;
}

std::unique_ptr<EchoHandle> make_handle(int rate, bool linear) {
  if (!accepts(rate, linear)) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> module(webrtc::AudioProcessing::Create(config));
  if (!module) return nullptr;
  webrtc::EchoCancellation* aec = module->echo_cancellation();
  if (module->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      aec->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) != webrtc::AudioProcessing::kNoError ||
      aec->Enable(true) != webrtc::AudioProcessing::kNoError) {
    return nullptr;
  }
  auto handle = std::unique_ptr<EchoHandle>(new (std::nothrow) EchoHandle);
  if (!handle) return nullptr;
  handle->module = std::move(module);
  handle->stream = webrtc::StreamConfig(rate, 1);
  handle->linear = linear;
  return handle;
}

int render(EchoHandle& handle, const float* far) {
  const std::size_t n = handle.stream.num_frames();
  float in[kMaxFrame];
  float out[kMaxFrame];  // the processed render stream is not wanted
  copy_finite(far, in, n);
  const float* src[] = {in};
  float* dest[] = {out};
  return handle.module->ProcessReverseStream(src, handle.stream, handle.stream, dest);
}

int capture(EchoHandle& handle, float* frame) {
  const std::size_t n = handle.stream.num_frames();
  float in[kMaxFrame];
  copy_finite(frame, in, n);
  std::copy(in, in + n, frame);
  // The module forgets the delay after every capture and refuses the next
  // one (-11) unless it is told again.
  handle.module->set_stream_delay_ms(handle.delay_ms);
  const float* src[] = {in};
  float* dest[] = {frame};
  const int code = handle.module->ProcessStream(src, handle.stream, handle.stream, dest);
  if (code != webrtc::AudioProcessing::kNoError) {
    std::copy(in, in + n, frame);
    return code;
  }
  if (!all_finite(frame, n)) {
    // Never hand on a sample that is not finite: give the frame back as it
    // came in and say it was not processed.
    std::copy(in, in + n, frame);
    return webrtc::AudioProcessing::kUnspecifiedError;
  }
  return code;
}

int set_delay(EchoHandle& handle, int delay_ms) {
  handle.delay_ms = std::clamp(delay_ms, 0, kMaxDelayMs);
  return handle.module->set_stream_delay_ms(delay_ms);
}

}  // namespace morvel::echo
