// The transcription model (a whisper.cpp model file) and one transcription
// of a recording with the settings a spoken search needs: beam search, no
// timestamps, one segment, English, and the encoder cut down to the length
// of the request.
//
//   MORVEL_TRY(auto model, load_speech_model(path));      // may run on another thread
//   MORVEL_TRY(std::string raw, transcribe_recording(*model, samples_16k, threads));
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

struct whisper_context;
struct whisper_state;

namespace morvel::voice {

// A loaded model and one decoding state made from it; both released with it.
// Used by one thread at a time.
class SpeechModel {
 public:
  SpeechModel(whisper_context* context, whisper_state* state) : context_(context), state_(state) {}
  ~SpeechModel();
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  whisper_context* context() const { return context_; }
  whisper_state* state() const { return state_; }

 private:
  whisper_context* context_;
  whisper_state* state_;
};

// Loads the model on the CPU with flash attention. The first call in a
// process silences the libraries' logs. Errors: "loading the speech model
// <path>: …" or "preparing the speech model: …".
Result<std::shared_ptr<SpeechModel>> load_speech_model(const std::filesystem::path& path);

// Makes the compute backends ready. The CPU backend is built into the
// program, and nothing is loaded from disk: a stray backend library beside
// the program is never opened.
void load_ggml_backends();

// Raises a quiet recording (16 kHz) until its loud frames (the 90th
// percentile of 20 ms frame levels) reach an RMS of `target`, by at most
// 31.6 times; never makes it quieter.
std::vector<float> normalise_level(std::span<const float> samples, float target = 0.02f);

// How whisper decodes. The defaults are a spoken search's; the wake
// helper's check and enrolment pass their own.
struct DecodeSettings {
  int beam_size = 5;             // 1 or less: greedy, one candidate
  int threads = 1;
  int tokens_per_second = 6;     // the decoder's budget; 0: no limit
  int audio_context_margin = 500;  // encoder positions (20 ms each) beyond the audio
  bool suppress_non_speech = false;
};

// The decoder's budget for `n` samples at 16 kHz: `per_second` tokens a
// second, at least 8.
int max_tokens_for(std::size_t n, int per_second = 6);
// The encoder positions for `n` samples: 50 a second plus the margin, at
// most 1500.
int audio_context_for(std::size_t n, int margin = 500);

// The raw transcript with a spoken search's settings and `threads`.
Result<std::string> transcribe_recording(SpeechModel& model, std::span<const float> samples, int threads);

// The raw transcript: every segment's text, joined, decoded in `state` (one
// made from `context`). Errors: "transcribing: …" (also for no samples) and
// "reading the transcript: …".
Result<std::string> transcribe_in_state(whisper_context* context, whisper_state* state, std::span<const float> samples,
                                        const DecodeSettings& settings);

}  // namespace morvel::voice
