// The speech gate: sherpa-onnx's voice-activity detector with a silero
// model, deciding which 32 ms windows (512 samples at 16 kHz) hold speech so
// that only speech reaches the keyword spotter.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "core/error.h"

namespace morvel::wake {

inline constexpr std::size_t kWindow = 512;

class SpeechGate {
 public:
  virtual ~SpeechGate() = default;
  // One window: whether speech is heard now. Finished segments, which the
  // wake helper never uses, are dropped.
  virtual bool is_speech(std::span<const float> window) = 0;
  virtual void reset() = 0;
};

// The model's inputs and outputs, in order, must be one of the three
// layouts the library runs: the library ends the process on any other, so
// they are read with the inference runtime first.
Result<void> check_gate_model(const std::filesystem::path& model);

// Error: "the speech gate would not load", the reason as its cause.
Result<std::unique_ptr<SpeechGate>> load_speech_gate(const std::filesystem::path& model);

}  // namespace morvel::wake
