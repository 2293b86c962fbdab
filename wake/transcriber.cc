/*
 * Runs whisper speech recognition on short clips for the wake helper. WhisperTranscriber loads its
 * model lazily from a path and holds it in a shared pointer until release. It hands each clip to
 * transcribe_clip, which makes a fresh decoding state per call, optionally levels and enhances the
 * audio, decodes, and optionally cleans the text. load_model turns exceptions thrown while loading
 * into errors.
 */
#include "wake/transcriber.h"

#include <unistd.h>
#include <whisper.h>

#include "voice/enhance.h"
#include "voice/options.h"
#include "voice/text.h"

namespace morvel::wake {
namespace {

class WhisperTranscriber final : public Transcriber {
 public:
  explicit WhisperTranscriber(std::filesystem::path path)
      : path_(std::move(path)), settings_(TranscribeSettings::wake()) {}

  Result<void> load() override {
    // Loading is skipped when a model is already held, so repeated calls do nothing.
    if (model_) return {};
    MORVEL_TRY(model_, load_model(path_));
    return {};
  }
  bool loaded() const override { return model_ != nullptr; }
  Result<std::string> transcribe(std::span<const float> samples) override {
    if (!model_) return fail("the speech model is not loaded");
    return transcribe_clip(*model_, samples, settings_);
  }
  // Drops this holder's reference; the model is freed only when no other shared owner remains.
  void release() override { model_.reset(); }

 private:
  std::filesystem::path path_;
  TranscribeSettings settings_;
  std::shared_ptr<voice::SpeechModel> model_;
};

}  // namespace

TranscribeSettings TranscribeSettings::wake() {
  TranscribeSettings settings;
  // The thread count derives from the number of processors currently online.
  settings.threads = voice::transcription_threads(::sysconf(_SC_NPROCESSORS_ONLN));
  return settings;
}

Result<std::string> transcribe_clip(voice::SpeechModel& model, std::span<const float> samples,
                                    const TranscribeSettings& settings) {
  struct FreeState {
    void operator()(whisper_state* s) const { whisper_free_state(s); }
  };
  // One state is made per call and freed by the deleter on every return path, including the early
  // return inside MORVEL_TRY.
  std::unique_ptr<whisper_state, FreeState> state(whisper_init_state(model.context()));
  if (!state) return fail_with(Error("no decoding state could be made for the model"), "preparing the speech model");

  // Normalisation runs before enhancement, so enhancement sees the levelled signal.
  std::vector<float> x = settings.normalise ? voice::normalise_level(samples, settings.level_target)
                                            : std::vector<float>(samples.begin(), samples.end());
  if (settings.enhance != TranscribeSettings::Enhance::Off)
    x = voice::enhance_speech(x, {.automatic = settings.enhance == TranscribeSettings::Enhance::Automatic,
                                  .min_snr_db = settings.enhance_threshold_db});
  MORVEL_TRY(std::string text, voice::transcribe_in_state(model.context(), state.get(), x,
                                                          {.beam_size = settings.beam_size,
                                                           .threads = settings.threads,
                                                           .tokens_per_second = settings.tokens_per_second,
                                                           .audio_context_margin = settings.audio_context_margin,
                                                           .suppress_non_speech = settings.suppress_non_speech}));
  // clean_up chooses between the cleaned and the raw transcript.
  return settings.clean_up ? voice::clean_transcript(text) : text;
}

Result<std::shared_ptr<voice::SpeechModel>> load_model(const std::filesystem::path& path) {
  // Any exception, even one not derived from std::exception, becomes an error naming the path.
  try {
    return voice::load_speech_model(path);
  } catch (const std::exception& e) {
    return fail_with(Error(e.what()), "loading the speech model " + path.string());
  } catch (...) {
    return fail("loading the speech model " + path.string());
  }
}

std::unique_ptr<Transcriber> whisper_transcriber(std::filesystem::path path) {
  return std::make_unique<WhisperTranscriber>(std::move(path));
}

}  // namespace morvel::wake
