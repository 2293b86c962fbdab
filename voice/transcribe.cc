/*
 * Wraps whisper.cpp for speech recognition. load_speech_model does the process-wide library setup
 * once, then builds a context with no state and a separate decoding state, and hands both to a
 * SpeechModel that frees them. transcribe_in_state turns DecodeSettings into whisper's parameters.
 * The budget helpers size the decoder and encoder to the recording's length. normalise_level is a
 * separate step that scales quiet audio up before decoding.
 */
#include "voice/transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/utf8.h"
#include "voice/float_order.h"

namespace morvel::voice {
namespace {

// Takes every log message and does nothing with it. It is installed for both whisper and ggml.
void discard_log(ggml_log_level, const char*, void*) {}

constexpr float kMaxGain = 31.6f;
constexpr std::size_t kFrame = 320;  // 20 ms at 16 kHz

}  // namespace

SpeechModel::~SpeechModel() {
  // The state is freed before the context it was made from. Either may be null.
  if (state_) whisper_free_state(state_);
  if (context_) whisper_free(context_);
}

void load_ggml_backends() {
  // Registering happens on first use of the registry; the CPU backend is
  // linked in, so asking for the count is all it takes. Loading backends
  // from the program's folder would open any libggml-*.so found there.
  (void)ggml_backend_reg_count();
}

Result<std::shared_ptr<SpeechModel>> load_speech_model(const std::filesystem::path& path) {
  static std::once_flag once;
  // Concurrent first loads still install the log sinks and register backends only once.
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
    load_ggml_backends();
  });
  const std::string& text = path.native();
  const std::string phrase = "loading the speech model " + path.string();
  // A NUL byte would cut the path short at c_str(), so a different file could be opened.
  if (text.find('\0') != std::string::npos) return fail_with(Error("the path holds a NUL byte"), phrase);

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = std::size_t{128} << 20;
  // Creating the state separately lets each failure report its own phrase.
  whisper_context* context = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  if (!context) return fail_with(Error("the file could not be read as a whisper model"), phrase);
  whisper_state* state = whisper_init_state(context);
  if (!state) {
    // The context is freed here because no SpeechModel owns it yet.
    whisper_free(context);
    return fail_with(Error("no decoding state could be made for the model"), "preparing the speech model");
  }
  return std::make_shared<SpeechModel>(context, state);
}

std::vector<float> normalise_level(std::span<const float> samples, float target) {
  std::vector<float> out(samples.begin(), samples.end());
  // Levels are taken over whole 320-sample frames only. A partial frame at the end is not measured
  // but is still scaled.
  const std::size_t frames = samples.size() / kFrame;
  if (frames == 0) return out;
  std::vector<float> levels(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrame; ++i) sum += samples[f * kFrame + i] * samples[f * kFrame + i];
    levels[f] = std::sqrt(sum / static_cast<float>(kFrame));
  }
  std::sort(levels.begin(), levels.end(), total_less);
  // The index is 9 * frames / 10. With 10 frames it is 9, the loudest, and with 3 frames it is 2.
  const float loud = levels[9 * frames / 10];
  // A level of zero, or one that is not a number, fails this test, so the samples come back
  // unchanged.
  if (!(loud > 0.0f)) return out;
  // With target 0.02 and loud 0.001, the gain is 20. With loud 0.05 it would be 0.4, which is
  // raised to 1.
  const float gain = std::clamp(target / loud, 1.0f, kMaxGain);
  for (float& s : out) s *= gain;
  return out;
}

int max_tokens_for(std::size_t n, int per_second) {
  // 32000 samples are 2 s, and at 6 tokens a second that gives 12 tokens.
  const float tokens = std::ceil(static_cast<float>(n) / 16000.0f * static_cast<float>(per_second));
  return std::max(static_cast<int>(tokens), 8);
}

int audio_context_for(std::size_t n, int margin) {
  // 50 positions per second of audio at 16 kHz. 32000 samples give 100, plus a margin of 500,
  // which is 600. A negative margin counts as 0.
  const std::size_t positions = n * 50 / 16000 + static_cast<std::size_t>(std::max(margin, 0));
  return static_cast<int>(std::min<std::size_t>(positions, 1500));
}

Result<std::string> transcribe_recording(SpeechModel& model, std::span<const float> samples, int threads) {
  return transcribe_in_state(model.context(), model.state(), samples, DecodeSettings{.threads = threads});
}

Result<std::string> transcribe_in_state(whisper_context* context, whisper_state* state, std::span<const float> samples,
                                        const DecodeSettings& settings) {
  // An empty recording is rejected before whisper is called.
  if (samples.empty()) return fail_with(Error("there are no samples to transcribe"), "transcribing");
  const bool beam = settings.beam_size > 1;
  whisper_full_params params =
      whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  if (beam) {
    params.beam_search.beam_size = settings.beam_size;
    params.beam_search.patience = -1.0f;
  } else {
    params.greedy.best_of = 1;
  }
  params.n_threads = settings.threads;
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // A rate of 0 leaves max_tokens at 0, which means no token limit.
  params.max_tokens =
      settings.tokens_per_second ? max_tokens_for(samples.size(), settings.tokens_per_second) : 0;
  params.audio_ctx = audio_context_for(samples.size(), settings.audio_context_margin);
  params.language = "en";
  params.suppress_blank = true;
  params.suppress_nst = settings.suppress_non_speech;
  params.temperature_inc = 0.0f;  // no fallback to hotter decoding

  const int code = whisper_full_with_state(context, state, params, samples.data(), static_cast<int>(samples.size()));
  if (code != 0)
    return fail_with(Error("the model failed to run (code " + std::to_string(code) + ")"), "transcribing");
  std::string transcript;
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (!text) return fail_with(Error("the model gave no text for a segment"), "reading the transcript");
    // Segment texts are joined with nothing between them. Each passes through utf8_lossy.
    transcript += utf8_lossy(text);
  }
  return transcript;
}

}  // namespace morvel::voice
