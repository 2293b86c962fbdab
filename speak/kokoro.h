// The speech model: phoneme strings to 24 kHz speech with one voice, run by
// the inference runtime.
//
//   MORVEL_TRY(KokoroVoice voice, read_kokoro_voice(voice_path));
//   MORVEL_TRY(auto session, platform::onnx::Session::open(model_path, {.intra_op_threads = t}));
//   Synthesizer synthesizer{std::move(session), std::move(voice)};
//   MORVEL_TRY(std::vector<float> speech, synthesize(synthesizer, phonemes, 1.0f));
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/onnx_runtime.h"

namespace morvel::speak {

inline constexpr std::string_view kKokoroModel = "kokoro-82m-v1.0-uint8.onnx";
inline constexpr std::string_view kKokoroVoice = "kokoro-voice-af-heart.bin";

// Floats per style row of a voice.
inline constexpr std::size_t kStyleWidth = 256;

// A voice: rows of 256 style floats, one for each length of input.
struct KokoroVoice {
  std::vector<float> floats;  // rows() * kStyleWidth

  std::size_t rows() const { return floats.size() / kStyleWidth; }
  // The row for `ids` ids: that row, or the last one for longer inputs.
  std::span<const float> style_for(std::size_t ids) const;
};

// Reads a voice file: little-endian 32-bit floats, a non-zero multiple of
// 1024 bytes. Fails with "reading <path>: <why>" or "<path> is not a Kokoro
// voice".
Result<KokoroVoice> read_kokoro_voice(const std::string& path);

// The model's session and its voice, made once and used for every sentence.
struct Synthesizer {
  platform::onnx::Session session;
  KokoroVoice voice;
};

// The speech of one phoneme string at `speed`: its characters outside the
// model's table are dropped; no ids give no samples without a run; more than
// 508 fail ("N tokens is more than Kokoro takes at once").
Result<std::vector<float>> synthesize(Synthesizer& synthesizer, std::string_view phonemes, float speed);

}  // namespace morvel::speak
