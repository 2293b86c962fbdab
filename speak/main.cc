// morvel-speak: one utterance per process. Loads the runtime, the speech
// model, its voice and the pronouncing dictionaries, says "ready" when no
// text was given, speaks one line sentence by sentence on the speaker (or
// into a WAV file) and says "done"; any later line on standard input, or its
// end, stops it. With --tone it only plays the chime.
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8.h"
#include "speak/events.h"
#include "speak/files.h"
#include "speak/g2p.h"
#include "speak/input.h"
#include "speak/kokoro.h"
#include "speak/options.h"
#include "speak/phoneme_table.h"
#include "speak/sentences.h"
#include "speak/speech_output.h"
#include "speak/tone.h"
#include "speak/wav.h"

namespace morvel::speak {
namespace {

using Clock = std::chrono::steady_clock;

// The silence after every sentence: 125 ms.
constexpr std::size_t kPauseSamples = 3000;

struct Loaded {
  Synthesizer synthesizer;
  Lexicon lexicon;
  long long load_ms = 0;
};

long long ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return std::max<long long>(elapsed, 0);
}

template <typename T>
T or_fail(Result<T> result, std::string_view reason) {
  if (!result) exit_failed(reason, result.error().text());
  return std::move(*result);
}

// The dictionaries load on a thread of their own while the model loads here.
Loaded load_everything(const SpeakOptions& options) {
  or_fail(platform::onnx::load_runtime(options.runtime), "model");
  const auto start = Clock::now();
  std::optional<Result<Lexicon>> dictionaries;
  std::thread reader([&dictionaries, models = options.models] {
    // A thread that ends without a result (out of memory, say) is reported
    // as such below.
    try {
      dictionaries = load_dictionaries(models);
    } catch (...) {
    }
  });
  platform::onnx::Session session = or_fail(
      platform::onnx::Session::open(in_folder(options.models, kKokoroModel),
                                    {.intra_op_threads = or_fail(speak_threads_here(), "model")}),
      "model");
  KokoroVoice voice = or_fail(read_kokoro_voice(in_folder(options.models, kKokoroVoice)), "model");
  reader.join();
  if (!dictionaries) exit_failed("model", "reading the dictionaries failed");
  Lexicon lexicon = or_fail(std::move(*dictionaries), "model");
  return {{std::move(session), std::move(voice)}, std::move(lexicon), ms_since(start)};
}

// One sentence's speech: its phonemes in runs the model takes, one after
// another, so an overlong sentence is said whole instead of failing.
std::vector<float> sentence_speech(Loaded& loaded, const std::string& sentence, float speed) {
  std::vector<float> speech;
  for (const std::string& run : phoneme_runs(to_phonemes(loaded.lexicon, sentence))) {
    std::vector<float> part = or_fail(synthesize(loaded.synthesizer, run, speed), "speech");
    speech.insert(speech.end(), part.begin(), part.end());
  }
  return speech;
}

[[noreturn]] void speak_to_speaker(Loaded& loaded, const std::string& text, float speed, const StopFlag& stop,
                                   bool report_played) {
  SpeechOutput output = or_fail(open_speech_output(stop, report_played), "speaker");
  const std::vector<float> pause(kPauseSamples, 0.0f);
  for (const std::string& sentence : split_sentences(text)) {
    // Ending here drops the stream and whatever it still had queued.
    if (stop.is_set()) exit_now(0);
    play_samples(output, sentence_speech(loaded, sentence, speed));
    play_samples(output, pause);
  }
  finish_playback(output);
  exit_after("done", 0);
}

[[noreturn]] void speak_to_wav(Loaded& loaded, const std::string& text, float speed, const std::string& path) {
  const auto start = Clock::now();
  std::vector<float> speech;
  for (const std::string& sentence : split_sentences(text)) {
    const std::vector<float> part = sentence_speech(loaded, sentence, speed);
    speech.insert(speech.end(), part.begin(), part.end());
    speech.insert(speech.end(), kPauseSamples, 0.0f);
  }
  std::fprintf(stderr, "loaded in %lld ms, made %.1f s of speech in %lld ms\n", loaded.load_ms,
               static_cast<double>(speech.size()) / 24000.0, ms_since(start));
  if (Result<void> written = write_wav(path, speech); !written) exit_failed("usage", written.error().text());
  exit_after("done", 0);
}

[[noreturn]] void play_chime(bool report_played) {
  StopFlag stop;
  start_speak_input(stop);
  SpeechOutput output = or_fail(open_speech_output(stop, report_played), "speaker");
  play_samples(output, chime());
  finish_playback(output);
  exit_after("done", 0);
}

// The one line to speak, after "ready"; the process ends quietly when none
// comes or it is blank.
std::string wait_for_line(const StopFlag& stop) {
  print_speak_event("ready");
  auto [tx, rx] = make_channel<std::string>();
  start_speak_input(stop, std::move(tx));
  std::optional<std::string> line = rx.recv();
  if (!line || trim_unicode_space(*line).empty()) exit_now(0);
  return std::move(*line);
}

[[noreturn]] void speak_main(std::span<const std::string_view> args) {
  for (std::string_view arg : args)
    if (!is_valid_utf8(arg)) exit_failed("usage", "an argument is not UTF-8 text");
  const SpeakOptions options = or_fail(parse_speak_options(args), "usage");
  if (options.tone) play_chime(options.report_played);

  StopFlag stop;
  const bool prepared = trim_unicode_space(options.text).empty();
  // A given text is spoken until standard input has a line or ends. Its
  // reader starts before the loading, so input that has already ended is
  // seen before the first sentence, not raced by it.
  if (!prepared && !options.wav) start_speak_input(stop);
  Loaded loaded = load_everything(options);
  const std::string text = prepared ? wait_for_line(stop) : options.text;
  if (options.wav) speak_to_wav(loaded, text, options.speed, *options.wav);
  speak_to_speaker(loaded, text, options.speed, stop, options.report_played);
}

}  // namespace
}  // namespace morvel::speak

int main(int argc, char** argv) {
  // A reader of our events that went away must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  morvel::speak::speak_main(args);
}
