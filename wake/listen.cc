/*
 * Runs wake-phrase listening. set_up loads the spotter, the speech gate and, when a guard model is
 * given, a transcriber with one phrase guard per planned phrase, then starts echo handling. With a
 * WAV file the state is measured once and the process exits. Otherwise a detached thread reads
 * commands from standard input while live_loop feeds microphone chunks to detect_in_chunk,
 * printing each event. Stop, a closed microphone or a stalled stream ends the process.
 */
#include "wake/listen.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "wake/events.h"
#include "wake/microphone.h"
#include "wake/sherpa.h"

namespace morvel::wake {
namespace {

// How long each microphone read waits before the loop rechecks the command.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Time without audio before the microphone counts as stalled.
constexpr auto kStall = std::chrono::seconds(3);

// The live loop's audio clock: it stands still while listening is paused.
struct LiveClock {
  // The wall-clock time the loop began; now() adds only processed samples, so paused time is not
  // counted.
  Instant started;
  uint64_t samples = 0;  // processed at 16 kHz
  // The end of the last chunk.
  Instant now() const { return started + std::chrono::microseconds(samples * 1'000'000 / kRate); }
};

// A failure whose causes would be lost in the event's detail goes to
// standard error first.
[[noreturn]] void fail_model(const Error& error) {
  if (!error.causes().empty()) write_note(error.text());
  fail_with_reason("model", error.phrase());
}

ListenerState set_up(const WakeOptions& options, const ListenPlan& plan) {
  // The library version is checked before any file is looked up or loaded.
  if (Result<void> version = check_sherpa_version(SherpaOnnxGetVersionStr()); !version)
    fail_with_reason("model", version.error().text());
  Result<SpotterFiles> files = find_spotter_files(plan.spotter_folder);
  if (!files) fail_with_reason("model", files.error().text());

  ListenerState state;
  Result<std::unique_ptr<Spotter>> spotter =
      load_spotter(*files, {.threshold = options.threshold, .score = options.score, .paths = options.paths},
                   plan.keywords);
  if (!spotter) fail_model(spotter.error());
  state.spotter = std::move(*spotter);
  Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(options.models_folder() / "silero-vad.onnx");
  if (!gate) fail_model(gate.error());
  state.gate = std::move(*gate);

  // Without a guard model the check state gets no transcriber and no guards.
  if (options.guard) {
    state.check_delay = kCheckDelay;
    state.check.guard_model = *options.guard;
    state.check.transcriber = whisper_transcriber(*options.guard);
    // Phrases with an enrolment entry get its spellings; the others get a guard from the phrase
    // alone.
    for (const std::string& phrase : plan.phrases) {
      auto enrolled = plan.enrolment.find(phrase);
      state.check.guards.push_back(make_phrase_guard(
          phrase, enrolled != plan.enrolment.end() ? enrolled->second.spellings : std::vector<std::string>{}));
    }
  }
  // Measuring, ungated mode and the echo dump apply only when a WAV file is given; the dump also
  // needs MORVEL_ECHO_DUMP to be set.
  state.check.measuring = options.wav.has_value();
  state.ungated = options.wav && options.ungated;
  start_echo(state.echo);
  if (options.wav && std::getenv("MORVEL_ECHO_DUMP")) state.echo.dump.emplace();
  return state;
}

[[noreturn]] void live_loop(ListenerState& state, const std::shared_ptr<CommandState>& command) {
  ListeningMicrophone mic = ListeningMicrophone::open_or_fail("microphone");
  state.echo.cap_far_ring = true;
  print_wake_event({{"echo", state.echo.canceller.has_value()}, {"event", "listening"}});

  LiveClock clock{.started = Clock::now()};
  Instant last_audio = clock.started;
  bool reset_for_pause = false;
  for (;;) {
    if (command->get() == Command::Stop) break;
    ListeningMicrophone::Next got = mic.next(kPoll);
    if (got.closed) fail_with_reason("microphone", "the microphone closed");
    if (!got.samples) {
      // last_audio starts at the loop's start, so a microphone that never sends audio also fails
      // after the stall time.
      if (Clock::now() - last_audio > kStall) fail_with_reason("microphone", "the microphone stopped sending audio");
      continue;
    }
    last_audio = Clock::now();
    if (command->get() == Command::Pause) {
      // The listener is reset once per pause, on the first chunk that arrives paused; chunks
      // during a pause are read but neither counted nor processed.
      if (!reset_for_pause) reset_listener(state);
      reset_for_pause = true;
      continue;
    }
    reset_for_pause = false;
    clock.samples += got.samples->size();
    for (const proto::Json& event : detect_in_chunk(state, *got.samples, clock.now())) print_wake_event(event);
  }
  mic.close();  // stops capture before the models go
  // Replacing the state destroys what it owns before exit_now.
  state = ListenerState{};
  exit_now(0);
}

}  // namespace

void listen_for_phrases(const WakeOptions& options, const ListenPlan& plan) {
  ListenerState state = set_up(options, plan);
  if (options.wav) {
    // Measurement starts no command reader and opens no microphone.
    measure(state, options);
    exit_now(0);
  }
  auto command = std::make_shared<CommandState>();
  // The thread holds its own copy of the command pointer, so the CommandState outlives any use by
  // it; live_loop never returns.
  std::thread([command, far = state.echo.far_queue] { read_wake_commands(STDIN_FILENO, *command, *far); }).detach();
  live_loop(state, command);
}

}  // namespace morvel::wake
