// Transcription in the wake helper: short clips held in memory (the audio
// around a spotter hit, the words that followed it, an enrolment take),
// each on a fresh decoding state of the one loaded model, with the helper's
// own settings. The second check reaches the model through a slot that
// loads it when first needed and lets it go after each decision.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "voice/transcribe.h"

namespace morvel::wake {

struct TranscribeSettings {
  enum class Enhance { Off, Automatic, Always };
  bool normalise = true;
  float level_target = 0.02f;
  Enhance enhance = Enhance::Automatic;
  float enhance_threshold_db = 14.0f;
  int beam_size = 5;
  int audio_context_margin = 500;
  int tokens_per_second = 6;
  int threads = 1;
  bool suppress_non_speech = false;
  bool clean_up = true;

  // The settings of every transcription in the wake helper: half the online
  // processors, between 1 and 4.
  static TranscribeSettings wake();
};

// Level, enhancement, whisper and clean-up of 16 kHz samples on a fresh
// state. Errors: "preparing the speech model", "transcribing", "reading the
// transcript", each with whisper's reason.
Result<std::string> transcribe_clip(voice::SpeechModel& model, std::span<const float> samples,
                                    const TranscribeSettings& settings);

// The model slot of the second check.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Loads the model when the slot is empty; a failure leaves it empty.
  virtual Result<void> load() = 0;
  virtual bool loaded() const = 0;
  // transcribe_clip on the loaded model.
  virtual Result<std::string> transcribe(std::span<const float> samples) = 0;
  // Empties the slot.
  virtual void release() = 0;
};

// The whisper model at `path`, loaded with the transcription helper's
// loader; an exception inside the library is a failed load.
std::unique_ptr<Transcriber> whisper_transcriber(std::filesystem::path path);

// Loads the model at `path`; an exception inside the library becomes an
// error like any other failure to load.
Result<std::shared_ptr<voice::SpeechModel>> load_model(const std::filesystem::path& path);

}  // namespace morvel::wake
