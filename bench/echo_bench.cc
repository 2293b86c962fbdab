// The echo canceller's cost per 10 ms frame: 60 s of 16 kHz synthetic echo
// through morvel_echo_render + morvel_echo_capture, against the bare module
// calls with the same settings on the same frames (the floor). Rounds
// alternate between the two and the best of each counts, so a noisy
// neighbour on the machine hurts both alike.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "echo/morvel_echo.h"
#include "echo/testing/synthetic_echo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000;
// 160 samples is 10 ms at 16 kHz (16000 / 100); kFrames of these make 60 s of audio.
constexpr std::size_t kFrame = 160;
constexpr int kFrames = 6000;  // 60 s
constexpr int kRounds = 6;

// The result of one timed pass. `seconds` covers only the frame loop, so creating and freeing the
// canceller is not counted.
struct Run {
  double seconds = 0;
  double erle_db = 0;  // over the last half, to show both did the same work
};

// `process_frame` gets each far frame and a writable copy of the matching mic frame, and cleans
// the copy in place.
Run measure(const std::vector<float>& far, const std::vector<float>& mic, auto&& process_frame) {
  std::vector<float> frame(kFrame);
  double in = 0, out = 0;
  const auto start = Clock::now();
  for (int f = 0; f < kFrames; ++f) {
    const float* far_frame = far.data() + f * kFrame;
    // Copying keeps `mic` unchanged, so later rounds and the input power sum always see the raw
    // microphone signal.
    std::copy_n(mic.data() + f * kFrame, kFrame, frame.data());
    process_frame(far_frame, frame.data());
    // Only frames 3000 to 5999 count toward ERLE.
    if (f >= kFrames / 2) {
      in += morvel::echo::testing::power(mic.data() + f * kFrame, kFrame);
      out += morvel::echo::testing::power(frame.data(), kFrame);
    }
  }
  // ERLE is the input power over the output power in dB. For example, output at 1/100 of the input
  // power gives 10 * log10(100) = 20 dB.
  return {std::chrono::duration<double>(Clock::now() - start).count(), 10 * std::log10(in / out)};
}

Run through_library(const std::vector<float>& far, const std::vector<float>& mic) {
  EchoHandle* echo = morvel_echo_new(kRate, 0);
  // A null handle ends the bench with status 1 before anything is timed.
  if (!echo) {
    std::fprintf(stderr, "echo_bench: morvel_echo_new refused 16000\n");
    std::exit(1);
  }
  // The far frame is rendered before each capture, so the canceller has the reference for that 10
  // ms.
  Run run = measure(far, mic, [&](const float* f, float* m) {
    morvel_echo_render(echo, f);
    morvel_echo_capture(echo, m);
  });
  morvel_echo_free(echo);
  return run;
}

Run bare_module(const std::vector<float>& far, const std::vector<float>& mic) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  apm->high_pass_filter()->Enable(true);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm->echo_cancellation()->Enable(true);
  const webrtc::StreamConfig stream(kRate, 1);
  // `scratch` takes the render-side output, which is thrown away; only the capture frame `m` is
  // written back.
  float scratch[kFrame];
  Run run = measure(far, mic, [&](const float* f, float* m) {
    float* render_out[] = {scratch};
    apm->ProcessReverseStream(&f, stream, stream, render_out);
    // The delay is reported as 0 ms before every capture call.
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&m, stream, stream, &m);
  });
  delete apm;
  return run;
}

}  // namespace

int main() {
  // Each buffer holds 6000 * 160 = 960,000 samples.
  std::vector<float> far(kFrames * kFrame), mic(kFrames * kFrame);
  morvel::echo::testing::SyntheticEcho source(kRate, 60);
  for (int f = 0; f < kFrames; ++f) source.next(far.data() + f * kFrame, mic.data() + f * kFrame);

  // Starting at 1e9 s ensures the first real run of each kind replaces these.
  Run best_library{1e9, 0}, best_floor{1e9, 0};
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first, so neither always meets a warm cache.
    Run floor, library;
    // With 6 rounds, each side goes first three times.
    if (round % 2 == 0) {
      floor = bare_module(far, mic);
      library = through_library(far, mic);
    } else {
      library = through_library(far, mic);
      floor = bare_module(far, mic);
    }
    // The best run is chosen by time alone, and its ERLE comes with it.
    if (floor.seconds < best_floor.seconds) best_floor = floor;
    if (library.seconds < best_library.seconds) best_library = library;
  }
  // Real-time factor is run time over 60 s of audio. For example, 0.6 s gives 0.01, and
  // per_frame_us gives 0.6 / 6000 * 1e6 = 100 us.
  const double audio_seconds = kFrames / 100.0;
  auto per_frame_us = [](const Run& r) { return r.seconds / kFrames * 1e6; };
  std::printf("echo_bench: %u cores, 60 s of 16 kHz synthetic echo (60 ms late), best of %d rounds\n",
              std::thread::hardware_concurrency(), kRounds);
  std::printf("  floor (bare module): %.1f us per 10 ms frame, real-time factor %.4f, ERLE %.1f dB\n",
              per_frame_us(best_floor), best_floor.seconds / audio_seconds, best_floor.erle_db);
  std::printf("  libmorvel-echo:      %.1f us per 10 ms frame, real-time factor %.4f, ERLE %.1f dB\n",
              per_frame_us(best_library), best_library.seconds / audio_seconds, best_library.erle_db);
  // A ratio above 1 means the library took longer than the bare module.
  std::printf("  ratio library/floor: %.3f (goal <= 1.05)\n", best_library.seconds / best_floor.seconds);
  return 0;
}
