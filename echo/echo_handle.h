// The canceller behind the library's five C functions: one audio-processing
// module of webrtc audio processing 0.3 with the older echo canceller, and
// the stream it is fed. Internal to the library; callers use morvel_echo.h.
//
// 0.3 has no echo-control factory and no linear output, so a handle made
// with `linear` behaves as one without. The module is made with the extended
// filter and delay-agnostic estimation because the wake helper never reports
// a delay: with the defaults, echoes arriving 60 ms or more after the far
// frame are barely reduced.
#pragma once

#include <cstddef>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "echo/morvel_echo.h"

struct EchoHandle {
  std::unique_ptr<webrtc::AudioProcessing> module;
  webrtc::StreamConfig stream;  // {rate, 1 channel}, both directions
  bool linear = false;          // asked for; changes nothing on this module
  int delay_ms = 0;             // 0..500, handed to the module before each capture
};

namespace morvel::echo {

// The most samples in one 10 ms frame (48 kHz).
inline constexpr std::size_t kMaxFrame = 480;
// The stream delay the module accepts; it clamps anything else.
inline constexpr int kMaxDelayMs = 500;

// Whether the library accepts the rate and linear flag.
bool accepts(int rate, bool linear);

// A new handle for an accepted combination, null when the module cannot be
// made. The suppression level stays at the module's default (moderate): 0.3's
// low and high levels turn a plain echo into NaN within a second.
std::unique_ptr<EchoHandle> make_handle(int rate, bool linear);

int render(EchoHandle& handle, const float* far);
int capture(EchoHandle& handle, float* frame);
int set_delay(EchoHandle& handle, int delay_ms);

}  // namespace morvel::echo
