// morvel-voice: records one spoken search until the speaker has finished and
// transcribes it, or meters the microphone. Command lines arrive on standard
// input, one JSON event a line leaves on standard output, and standard error
// carries notes for the agent's log.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "voice/commands.h"
#include "voice/enhance.h"
#include "voice/events.h"
#include "voice/options.h"
#include "voice/record.h"
#include "voice/resample.h"
#include "voice/text.h"
#include "voice/transcribe.h"
#include "voice/vad.h"
#include "voice/wav.h"

namespace morvel::voice {
namespace {

// RMS level below which a whole recording counts as silent.
constexpr float kSilence = 3e-5f;

// The settings every transcription of a spoken search enhances with.
constexpr EnhanceSettings kEnhance{.automatic = true, .min_snr_db = 14.0f, .noise_fraction = 0.2f,
                                   .gain_floor = 0.4f, .smoothing = 0.9f, .noise_scale = 1.0f};

// Starts a thread; a system that cannot start one ends the run.
template <typename F>
std::thread start_thread(F&& body) {
  // std::thread's constructor throws std::system_error when no thread can start; exit_failed never
  // returns, so nothing follows the catch.
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    exit_failed("transcription", std::string("starting a thread: ") + e.what());
  }
}

// Loads the transcription model while the user speaks; joined only when
// the model is needed.
class ModelLoader {
 public:
  explicit ModelLoader(std::string path) : path_(std::move(path)) {
    // The thread writes result_ and panicked_ through `this`; they are read only after join, which
    // orders those writes before the reads.
    thread_ = start_thread([this] {
      try {
        result_ = load_speech_model(path_);
      } catch (...) {
        // Any exception, not only a failed Result, is recorded and reported by join as a generic
        // load failure.
        panicked_ = true;
      }
    });
  }

  std::shared_ptr<SpeechModel> join() {
    thread_.join();
    // result_ stays empty if the load threw before assigning, so both cases give the same failure.
    if (panicked_ || !result_) exit_failed("transcription", "loading the speech model failed");
    if (!*result_) exit_failed("transcription", result_->error().text());
    // join may be called only once, since the thread is joined here and the model moved out.
    return std::move(**result_);
  }

 private:
  std::string path_;
  std::optional<Result<std::shared_ptr<SpeechModel>>> result_;
  bool panicked_ = false;
  std::thread thread_;
};

// False when stat fails or the path names a directory or other non-regular file.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A detector that will not load is not fatal: the note goes to standard error and recording falls
// back on the loudness gate.
std::optional<SpeechDetector> try_speech_detector(const VoiceOptions& options) {
  Result<SpeechDetector> detector = load_speech_detector(*options.vad, *options.runtime);
  if (detector) return std::move(*detector);
  const std::string note =
      "the speech detector would not load, loudness decides instead: " + detector.error().text() + "\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fflush(stderr);
  return std::nullopt;
}

[[noreturn]] void transcribe_and_finish(std::vector<float> samples, uint32_t rate, ModelLoader& loader,
                                        int threads) {
  // Written as !(rms >= kSilence) so a NaN level, which fails every comparison, also counts as
  // silent.
  if (samples.empty() || !(rms(samples) >= kSilence)) exit_failed("no-speech", "the recording is silent");
  print_voice_event("transcribing");
  // Resampling runs before the loader is joined, so it overlaps with a model load still in
  // progress.
  std::vector<float> x = resample_to_16k(samples, rate);
  // Frees the device-rate buffer once the 16 kHz copy exists.
  samples = {};
  std::shared_ptr<SpeechModel> model = loader.join();
  // Level normalisation comes first, then enhancement, both on the 16 kHz samples.
  x = enhance_speech(normalise_level(x), kEnhance);
  Result<std::string> raw = transcribe_recording(*model, x, threads);
  if (!raw) exit_failed("transcription", raw.error().text());
  const std::string text = clean_transcript(*raw);
  // A transcript that cleaning leaves empty counts as no speech, not as a failed transcription.
  if (text.empty()) exit_failed("no-speech", "nothing recognisable was said");
  print_voice_event("text", {{"text", text}});
  // Releases the model here, since the _exit inside exit_now runs no destructors.
  model.reset();
  exit_now(0);
}

[[noreturn]] void voice_main(std::span<const std::string_view> args) {
  // Events to a reader that has gone are dropped, not fatal.
  std::signal(SIGPIPE, SIG_IGN);

  VoiceOptions options;
  // A refusal ends the run at once with the refusal's detail.
  if (std::optional<UsageError> refused = parse_voice_options(args, options)) exit_failed("usage", refused->detail);
  // Metering needs no model; any other run does.
  if (!options.model && !options.meter) exit_failed("usage", kUsage);

  // run_meter never returns, so a metering run goes no further.
  if (options.meter) {
    auto [stop_tx, stop_rx] = make_channel<std::monostate>();
    // The stdin reader is detached; run_meter ends the process with _exit, so nothing waits for
    // the thread.
    start_thread([tx = std::move(stop_tx)]() mutable { read_stop_command(STDIN_FILENO, std::move(tx)); }).detach();
    run_meter(std::move(stop_rx));
  }

  // Checked before the loader starts, so a missing file fails as "model" rather than as a load
  // failure.
  if (!is_regular_file(*options.model)) exit_failed("model", "no speech model at " + *options.model);
  // sysconf returns -1 on error, which transcription_threads turns into 1.
  const int threads = transcription_threads(::sysconf(_SC_NPROCESSORS_ONLN));

  std::optional<SpeechDetector> detector;
  // The detector serves live recording only, and needs both its model file and the runtime folder.
  if (!options.wav && options.vad && options.runtime) detector = try_speech_detector(options);

  // Loading starts now and runs while the WAV file is read or the user speaks.
  ModelLoader loader(*options.model);

  if (options.wav) {
    Result<WavAudio> wav = read_wav(*options.wav);
    if (!wav) exit_failed("usage", wav.error().text());
    // transcribe_and_finish never returns, so a --wav run never reaches the microphone.
    transcribe_and_finish(std::move(wav->samples), wav->rate, loader, threads);
  }

  // Static, so the detached reader can use it for the rest of the process and a capture-free
  // lambda can reach it.
  static CommandSlot command{RecordingCommand::None};
  start_thread([] { read_voice_commands(STDIN_FILENO, command); }).detach();
  Recording recording = record(std::move(detector), command);
  transcribe_and_finish(std::move(recording.samples), recording.rate, loader, threads);
}

}  // namespace
}  // namespace morvel::voice

int main(int argc, char** argv) {
  // argv[0] is skipped when present; an argc of 0 gives an empty argument list.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  morvel::voice::voice_main(args);
}
