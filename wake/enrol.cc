/*
 * Enrols a wake phrase from three spoken takes. It loads the transcription model, the spotter's
 * recogniser and the speech gate, and ends the process on the first failure. Audio comes from a
 * WAV file cut into 1600-sample chunks or from the microphone; a detached thread reads stop
 * commands from standard input. Each chunk goes to a TakeCutter, and every take it returns is both
 * recognised and transcribed. After the third take, the distinct multi-piece recogniser results
 * and the spellings derived from the transcripts go out in one "enrolled" event.
 */
#include "wake/enrol.h"

#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "wake/clock.h"
#include "wake/commands.h"
#include "wake/events.h"
#include "wake/gate.h"
#include "wake/guard.h"
#include "wake/microphone.h"
#include "wake/recogniser.h"
#include "wake/sherpa.h"
#include "wake/takes.h"
#include "wake/transcriber.h"
#include "wake/wave.h"

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;

// Number of takes collected; a take beyond the third in the same feed is dropped by the break
// below.
constexpr int kTakes = 3;
// Longest wait for a finished take; the timer restarts after each take, so each take gets 30 s on
// its own.
constexpr auto kTakeWait = 30s;
// 100 ms at the 16 kHz rate that from_wav converts to.
constexpr std::size_t kWavChunk = 1600;


// Where the enrolment's audio comes from: a WAV file cut in 100 ms chunks,
// or the microphone.
class Source {
 public:
  // Ends the process with "usage" when the file cannot be read or its rate cannot be converted. No
  // command state is set, so a WAV source never reports stopped.
  static Source from_wav(const std::filesystem::path& path) {
    std::optional<Wave> wave = read_wave(path);
    if (!wave) fail_with_reason("usage", "cannot read " + path.string());
    std::optional<std::vector<float>> samples = to_16k(wave->samples, wave->rate);
    if (!samples) fail_with_reason("usage", "cannot bring " + std::to_string(wave->rate) + " Hz audio to 16 kHz");
    Source source;
    source.wav_ = std::move(*samples);
    return source;
  }
  static Source from_microphone(std::shared_ptr<CommandState> command) {
    Source source;
    source.command_ = std::move(command);
    source.mic_.emplace(ListeningMicrophone::open_or_fail("usage"));
    return source;
  }

  // Only a microphone source can stop, through the command the stdin thread writes.
  bool stopped() const { return command_ && command_->get() == Command::Stop; }

  // The next chunk; nothing when none came within 100 ms. Ends the process
  // when the input is used up or the microphone closed.
  std::optional<std::vector<float>> next() {
    // A WAV source hands out slices in order, and the last one may be short. For example, 4000
    // samples give 1600, 1600 and 800, and the following call ends the process with "no-speech".
    if (!mic_) {
      if (at_ >= wav_.size()) fail_with_reason("no-speech", "the recording ended");
      const std::size_t n = std::min(kWavChunk, wav_.size() - at_);
      std::vector<float> chunk(wav_.begin() + static_cast<std::ptrdiff_t>(at_),
                               wav_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
      at_ += n;
      return chunk;
    }
    ListeningMicrophone::Next got = mic_->next(100ms);
    if (got.closed) fail_with_reason("microphone", "the microphone closed");
    return std::move(got.samples);
  }

 private:
  // Resampled 16 kHz samples; at_ is the offset of the next chunk. An empty mic_ selects WAV mode.
  std::vector<float> wav_;
  std::size_t at_ = 0;
  std::shared_ptr<CommandState> command_;
  std::optional<ListeningMicrophone> mic_;
};

struct Loaded {
  std::shared_ptr<voice::SpeechModel> model;
  std::optional<Recogniser> recogniser;
  std::unique_ptr<SpeechGate> gate;
};

// Loads in a fixed order: model, sherpa version check, spotter files, recogniser, gate. The first
// failure ends the process with reason "model".
Loaded load_or_fail(const WakeOptions& options, const std::filesystem::path& spotter_folder) {
  Loaded loaded;
  Result<std::shared_ptr<voice::SpeechModel>> model = load_model(*options.guard);
  if (!model) fail_with_reason("model", model.error().text());
  loaded.model = std::move(*model);
  if (Result<void> version = check_sherpa_version(SherpaOnnxGetVersionStr()); !version)
    fail_with_reason("model", version.error().text());
  Result<SpotterFiles> files = find_spotter_files(spotter_folder);
  if (!files) fail_with_reason("model", files.error().text());
  Result<Recogniser> recogniser = Recogniser::load(*files);
  if (!recogniser) fail_with_reason("model", recogniser.error().text());
  loaded.recogniser.emplace(std::move(*recogniser));
  Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(options.models_folder() / "silero-vad.onnx");
  // The full error with its causes goes to standard error only when there are causes. The failed
  // event carries just the phrase.
  if (!gate) {
    if (!gate.error().causes().empty()) write_note(gate.error().text());
    fail_with_reason("model", gate.error().phrase());
  }
  loaded.gate = std::move(*gate);
  return loaded;
}

}  // namespace

// The word gets a leading space before it is tokenised; a negative count from the tokenizer
// becomes -1.
int whisper_token_count(voice::SpeechModel& model, std::string_view word) {
  whisper_token tokens[64];
  const std::string text = " " + std::string(word);
  const int n = whisper_tokenize(model.context(), text.c_str(), tokens, 64);
  return n < 0 ? -1 : n;
}

// m is the phrase's word count after its greetings. Each transcript contributes its first m + 1
// words after greetings, but only when one of them is not a single token. For example, with phrase
// "hey there friend" (m = 2), "hey there frend show me" gives "there frend show". A second
// transcript yielding the same text is skipped. An empty transcript has no words and gives
// nothing.
std::vector<std::string> spellings_of(const std::vector<std::string>& transcripts, std::string_view phrase,
                                      const std::function<int(std::string_view)>& token_count) {
  const std::size_t m = drop_greetings(phrase).size();
  std::vector<std::string> spellings;
  for (const std::string& transcript : transcripts) {
    const std::vector<std::string> words = drop_greetings(transcript, m + 1);
    const bool unusual = std::any_of(words.begin(), words.end(), [&](const std::string& w) { return token_count(w) != 1; });
    if (!unusual) continue;
    std::string spelling;
    for (const std::string& w : words) spelling += (spelling.empty() ? "" : " ") + w;
    if (std::find(spellings.begin(), spellings.end(), spelling) == spellings.end()) spellings.push_back(std::move(spelling));
  }
  return spellings;
}

void enrol_phrase(const WakeOptions& options, const std::filesystem::path& spotter_folder, const std::string& phrase) {
  if (!options.guard) fail_with_reason("usage", "--enrol needs --guard <whisper model>");
  Loaded loaded = load_or_fail(options, spotter_folder);

  std::optional<Source> source;
  if (options.wav) {
    source.emplace(Source::from_wav(*options.wav));
  } else {
    auto command = std::make_shared<CommandState>();
    auto far = std::make_shared<FarQueue>();  // far lines mean nothing here
    // Detached, so neither a return on stop nor an exit through fail_with_reason waits for it. Far
    // lines are read into a queue nobody drains.
    std::thread([command, far] { read_wake_commands(STDIN_FILENO, *command, *far); }).detach();
    source.emplace(Source::from_microphone(command));
  }

  TakeCutter cutter(*loaded.gate);
  const TranscribeSettings settings = TranscribeSettings::wake();
  std::vector<std::string> pieces, transcripts;
  int take = 0;
  print_wake_event({{"event", "enrolling"}, {"try", 1}});
  Instant waiting_since = Clock::now();
  while (take < kTakes) {
    if (source->stopped()) return;
    if (Clock::now() - waiting_since > kTakeWait) fail_with_reason("no-speech", "nothing was said");
    std::optional<std::vector<float>> chunk = source->next();
    // No chunk within 100 ms: loop again so the stop and timeout checks still run.
    if (!chunk) continue;
    for (std::vector<float>& segment : cutter.feed(*chunk)) {
      ++take;
      // A result is kept only when it parses, holds more than one piece (a space) and is new, so
      // pieces may end with fewer than three entries.
      if (std::optional<std::string> json = loaded.recogniser->recognise(segment))
        if (std::optional<std::string> heard = pieces_of_result(*json);
            heard && heard->find(' ') != std::string::npos &&
            std::find(pieces.begin(), pieces.end(), *heard) == pieces.end())
          pieces.push_back(std::move(*heard));
      // A failed transcription does not end enrolment. An empty transcript is kept instead, which
      // spellings_of skips.
      Result<std::string> transcript = transcribe_clip(*loaded.model, segment, settings);
      if (!transcript) write_note("transcribing take " + std::to_string(take) + " failed: " + transcript.error().text());
      transcripts.push_back(transcript.value_or(""));
      print_wake_event({{"event", "enrol-heard"}, {"try", take}});
      if (take < kTakes) print_wake_event({{"event", "enrolling"}, {"try", take + 1}});
      waiting_since = Clock::now();
      if (take == kTakes) break;
    }
  }
  // Fails only when no take gave a usable result.
  if (pieces.empty()) fail_with_reason("unclear", "the spotter heard nothing it could use");
  const std::vector<std::string> spellings = spellings_of(
      transcripts, phrase, [&](std::string_view word) { return whisper_token_count(*loaded.model, word); });
  print_wake_event({{"event", "enrolled"}, {"phrase", phrase}, {"pieces", pieces}, {"spellings", spellings}});
}

}  // namespace morvel::wake
