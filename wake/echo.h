// Echo cancelling in the wake helper: the computer's own speech (the far
// audio the agent forwards) is taken out of the microphone signal before the
// speech gate and the spotter hear it, through libmorvel-echo, 10 ms at a
// time. Cancelling runs while far audio is buffered and for 2 s after the
// last of it; far frames are rendered in step with microphone frames once
// 60 ms of far audio are waiting. Also the measuring mode's far companion
// files and its dump of what the canceller made.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "echo/morvel_echo.h"
#include "wake/clock.h"
#include "wake/commands.h"
#include "wake/resampler.h"

namespace morvel::wake {

// The echo library's five functions as the stage reaches them: the library
// itself, or a stand-in that counts calls in tests.
struct EchoApi {
  EchoHandle* (*create)(int rate, int linear);
  void (*destroy)(EchoHandle* handle);
  int (*render)(EchoHandle* handle, const float* far);
  int (*capture)(EchoHandle* handle, float* frame);
  int (*set_delay)(EchoHandle* handle, int delay_ms);

  static const EchoApi& library();
};

// The thin binding: a canceller at 16 kHz that takes exactly one 10 ms
// frame (160 samples) per call. Any other length is a programming error.
class EchoCanceller {
 public:
  static constexpr std::size_t kFrame = 160;

  // Nothing when the library refuses.
  static std::optional<EchoCanceller> start(const EchoApi& api, bool linear);
  EchoCanceller(EchoCanceller&& other) noexcept : api_(other.api_), handle_(other.handle_) { other.handle_ = nullptr; }
  EchoCanceller& operator=(EchoCanceller&& other) noexcept;
  ~EchoCanceller();

  void render(std::span<const float> far);
  void capture(std::span<float> frame);

 private:
  EchoCanceller(const EchoApi* api, EchoHandle* handle) : api_(api), handle_(handle) {}
  const EchoApi* api_;
  EchoHandle* handle_;
};

// The canceller's output the environment asks for: its linear output unless
// MORVEL_ECHO_OUTPUT is exactly "suppressed".
bool linear_output_wanted();

// The echo part of the listening state.
struct EchoPart {
  const EchoApi* api = &EchoApi::library();
  std::optional<EchoCanceller> canceller;
  std::deque<float> far_ring;               // 16 kHz far samples waiting to be rendered
  std::optional<LinearResampler> far_resampler;  // for the rate of the last far chunk
  std::vector<float> remainder;             // microphone samples short of a whole frame
  std::optional<Instant> echo_until;        // cancelling goes on while this lies ahead
  bool primed = false;                      // far frames are rendered (60 ms were buffered)
  std::optional<std::vector<float>> dump;   // measuring with MORVEL_ECHO_DUMP: what came out
  std::shared_ptr<FarQueue> far_queue = std::make_shared<FarQueue>();
  bool cap_far_ring = false;                // listening live: the ring keeps its newest 0.5 s
};

inline constexpr std::size_t kFarRingCap = 8000;
inline constexpr std::size_t kPrimeSamples = 960;
inline constexpr auto kEchoHold = std::chrono::seconds(2);

// Starts the canceller (16 kHz, the output MORVEL_ECHO_OUTPUT asks for);
// false, with the note on standard error, when the library refuses.
bool start_echo(EchoPart& echo);

// Brings one far chunk to 16 kHz and appends it to the far ring; a chunk
// whose rate cannot be brought to 16 kHz is dropped.
void add_far_audio(EchoPart& echo, uint32_t rate, std::span<const float> samples);

// The start of every chunk: queued far audio into the ring, echo-until
// moved.
void take_far_audio(EchoPart& echo, Instant now);

// The echo stage of one chunk: the processed samples (all of them unchanged
// when no cancelling is done; whole frames only when it is).
std::vector<float> echo_stage(EchoPart& echo, std::span<const float> chunk, Instant now);

// A fresh canceller with no history (none when refused, silently), and
// every buffer of the echo part emptied.
void reset_echo(EchoPart& echo);

// Measuring: the companion of a measured file ("x.wav" → "x.far.wav").
std::filesystem::path far_companion(const std::filesystem::path& measured);
// Measuring: reads the companion, when there is one that reads, into the
// far ring and primes the stage.
void load_far_companion(EchoPart& echo, const std::filesystem::path& measured);

// A WAV file of 32-bit float mono samples at 16 kHz.
std::string wav_bytes(std::span<const float> samples);

// Writes the dump of one measured file into `folder`, under the measured
// file's name, by way of a ".part" file. A target that is the measured file
// or its far companion is left alone, with a note on standard error; a
// failure to write is skipped.
void write_echo_dump(const std::filesystem::path& folder, const std::filesystem::path& measured,
                     std::span<const float> samples);

}  // namespace morvel::wake
