/*
 * Exercises voice search against a fake transcription helper, a fake speech helper and a fake wake
 * listener, each driven by scripts of event lines and exit actions. The fixture builds a
 * VoiceControl with one wake phrase and installs a heard handler that records into the fixture. It
 * also starts wake listening, so pauses and resumes show up in the wake run's input. Tests start
 * searches through start or start_ok and wait with wait_ended before checking published events,
 * logs, the busy flag and the pause count. The destructor clears the handler first, then cancels
 * any search and stops speech and wake listening.
 */
#include "agent/voice/voice_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "agent/testing/fake_runs.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/voice.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::Json;
using proto::VoiceOrigin;
using Lines = std::vector<std::string>;
using testing::FakeRuns;

// The usual first helper event. Tests that send a command wait for the event it publishes, so the
// helper is already listening when they write.
const std::string kListening = R"({"event":"listening"})";

class VoiceSearchTest : public ::testing::Test {
 protected:
  // Wake listening is started and awaited here, so each test begins with one wake run whose input
  // records the pause and resume lines.
  VoiceSearchTest()
      : wake(dir.path() / "wake"), helper(dir.path() / "voice", "MORVEL_VOICE"), speech(dir.path() / "speak", "MORVEL_SPEAK") {
    testing::add_wake_model(models());
    fs::create_directories(models());
    std::ofstream(model()) << "model";
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    events.emplace(std::move(rx));
    VoiceSettings settings;
    settings.phrases = {"hey morvel"};
    voice = std::make_shared<VoiceControl>(tx, models(), settings, runtime(), control);
    // Records under heard_lock because the handler runs in the helper reader's callback, not on
    // the test thread.
    set_voice_handler(*voice->search, [this](VoiceOrigin origin, const Json& done) {
      std::lock_guard lock(heard_lock);
      heard.emplace_back(origin, done);
    });
    wake.events("listen", {R"({"event":"listening","echo":false})"});
    start_wake_listening(voice->listener, true, {"hey morvel"}, {});
    EXPECT_TRUE(wake.wait_started(1));
  }
  ~VoiceSearchTest() override {
    clear_voice_handler(*voice->search);  // it records into this fixture
    // With no search running this returns false and changes nothing.
    send_voice_command(*voice->search, "cancel");
    stop_speaking(*voice);
    stop_wake_listening(*voice->listener);
  }

  fs::path models() const { return dir.path() / "models"; }
  fs::path runtime() const { return dir.path() / "runtime"; }
  fs::path model() const { return models() / "whisper-base-en-q8.bin"; }
  Result<std::optional<VoiceRefusal>> start(VoiceOrigin origin = VoiceOrigin::Box) {
    return start_voice_search(voice->search, helper.path(), model(), origin);
  }
  void start_ok(VoiceOrigin origin = VoiceOrigin::Box) {
    auto started = start(origin);
    ASSERT_TRUE(started) << started.error().text();
    // A refusal fails the test and prints its name, for example "running".
    ASSERT_FALSE(*started) << voice_refusal_name(**started);
  }
  // Waits for run `n` to end and its session to have finished its end.
  void wait_ended(int n) {
    ASSERT_TRUE(helper.wait_reaped(n));
    // Reaping is not enough, because on_end clears the state only after its wait and publishing,
    // so this polls for up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(running());
  }
  bool running() {
    std::lock_guard lock(voice->search->lock);
    return voice->search->state.running.has_value();
  }
  // Read under the listener's lock; 0 after a search has ended means its pause was resumed.
  uint32_t pause_count() {
    std::lock_guard lock(voice->listener->lock);
    return voice->listener->state.pause_count;
  }
  std::vector<Json> voice_events() { return events->of("voice"); }
  size_t heard_count() {
    std::lock_guard lock(heard_lock);
    return heard.size();
  }

  morvel::testing::TempDir dir;
  testing::FakeWake wake;
  FakeRuns helper;
  FakeRuns speech;
  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<VoiceControl> voice;
  std::mutex heard_lock;
  std::vector<std::pair<VoiceOrigin, Json>> heard;
};

// The model is checked first, so a missing model refuses even with a real helper. A missing file
// and no path both refuse as Helper and log twice, with a path only in the first log.
TEST_F(VoiceSearchTest, RefusalsChangeNothing) {
  testing::LogCapture log("morvel_agent::voice");
  EXPECT_EQ(start_voice_search(voice->search, helper.path(), std::nullopt, VoiceOrigin::Box).value(),
            VoiceRefusal::Model);
  const fs::path missing = dir.path() / "no-such-helper";
  EXPECT_EQ(start_voice_search(voice->search, missing, model(), VoiceOrigin::Box).value(), VoiceRefusal::Helper);
  EXPECT_EQ(start_voice_search(voice->search, std::nullopt, model(), VoiceOrigin::Box).value(), VoiceRefusal::Helper);
  EXPECT_EQ(log.with_message("the voice helper is missing").size(), 2u);
  EXPECT_TRUE(log.saw("the voice helper is missing helper=" + missing.string()));
  EXPECT_FALSE(send_voice_command(*voice->search, "stop")) << "nothing runs";
  EXPECT_FALSE(send_voice_command(*voice->search, "cancel"));
  EXPECT_EQ(helper.runs(), 0);
  EXPECT_EQ(control->busy.load(), 0);
  EXPECT_EQ(pause_count(), 0u);
}

// The second start is refused while the first helper runs, and the stop line reaches that one
// helper.
TEST_F(VoiceSearchTest, AStartWhileOneRunsIsRefusedAndCommandsReachTheRunningHelper) {
  start_ok();
  EXPECT_EQ(start().value(), VoiceRefusal::Running);
  EXPECT_TRUE(send_voice_command(*voice->search, "stop"));
  EXPECT_EQ(helper.wait_input(1, 1), Lines{"stop"});
  EXPECT_EQ(helper.runs(), 1) << "no second helper";
  EXPECT_EQ(control->busy.load(), 1);
  EXPECT_EQ(pause_count(), 1u);
}

TEST_F(VoiceSearchTest, TheCommandLineHasTheVadOnlyWhenItsModelIsThereAndTheHelperOnlyTheMicrophone) {
  testing::choose_microphone("mic-7", "Desk Mic");
  fs::remove(models() / "silero-vad.onnx");  // the wake group brought it
  // Exit makes each run end with no events, so the search finishes right away.
  helper.script({.then = FakeRuns::Then::Exit});
  start_ok();
  wait_ended(1);
  EXPECT_EQ(helper.args(1), (Lines{"--model", model().string()}));
  EXPECT_EQ(helper.env(1, "MORVEL_INPUT"), "Desk Mic");
  const char* own = std::getenv("LD_LIBRARY_PATH");
  EXPECT_EQ(helper.env(1, "LD_LIBRARY_PATH"), own ? std::optional<std::string>(own) : std::nullopt)
      << "no library path of ours";

  // The voice group brings the VAD model back, so the second run also gets --vad and --runtime.
  testing::add_model_group(models(), "voice");
  start_ok();
  wait_ended(2);
  EXPECT_EQ(helper.args(2), (Lines{"--model", model().string(), "--vad", (models() / "silero-vad.onnx").string(),
                                   "--runtime", runtime().string()}));
}

// The script covers every step. A level event with no level publishes null, heard only logs, and
// the line that is not JSON publishes nothing. The final done event is published and also handed
// to the handler once.
TEST_F(VoiceSearchTest, ASearchIsReportedStepByStepAndItsTextGoesToTheHandlerOnce) {
  testing::LogCapture log("morvel_agent::voice");
  helper.script({.start = {kListening, R"({"event":"level","level":0.42})", R"({"event":"level"})",
                           R"({"event":"heard","end":"silence","by":"vad","seconds":2.5,"levels":"▁▃▅"})",
                           R"({"event":"transcribing"})", "not json", R"({"event":"text","text":"cats"})"},
                 .then = FakeRuns::Then::Exit});
  start_ok(VoiceOrigin::Box);
  wait_ended(1);
  const Json done = {{"command", {{"kind", "search"}, {"query", "cats"}}}, {"from", "box"}, {"state", "done"},
                     {"text", "cats"}};
  EXPECT_EQ(voice_events(), (std::vector<Json>{{{"from", "box"}, {"level", 0.0}, {"state", "listening"}},
                                               {{"from", "box"}, {"level", 0.42}, {"state", "listening"}},
                                               {{"from", "box"}, {"level", nullptr}, {"state", "listening"}},
                                               {{"from", "box"}, {"state", "transcribing"}},
                                               done}));
  ASSERT_EQ(heard_count(), 1u);
  EXPECT_EQ(heard[0].first, VoiceOrigin::Box);
  EXPECT_EQ(heard[0].second, done);
  EXPECT_TRUE(log.saw("voice search heard end=silence by=vad seconds=2.5 levels=▁▃▅"));
  EXPECT_TRUE(log.saw("voice search heard a command command=search"));
  // The transcript may appear in events but in no log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("cats"), std::string::npos) << "the words stay private";
}

// Whatever ends a search: one final event at most, the busy flag cleared,
// listening resumed once.
struct EndCase {
  std::string name;
  FakeRuns::Script script;
  std::optional<std::string> command;  // sent once the helper listens
  Json last;                           // the last "voice" event
  // True only where no final event came and the exit failed, which is when the crash is logged.
  bool logged_error;
};

class VoiceSearchEndTest : public VoiceSearchTest, public ::testing::WithParamInterface<EndCase> {};

// Started from Wake, so every expected final event carries "from" "wake".
TEST_P(VoiceSearchEndTest, EveryEndClearsBusyAndResumesListeningOnce) {
  const EndCase& c = GetParam();
  testing::LogCapture log("morvel_agent::voice");
  helper.script(c.script);
  start_ok(VoiceOrigin::Wake);
  if (c.command) {
    // The first voice event shows the helper is listening before the command is written.
    ASSERT_EQ(events->wait_for("voice").size(), 1u);
    EXPECT_TRUE(send_voice_command(*voice->search, *c.command));
  }
  wait_ended(1);
  const auto published = voice_events();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), c.last);
  size_t finals = 0;
  // Counts events whose state is neither listening nor transcribing; there must be exactly one.
  for (const auto& e : published) finals += e["state"] != "listening" && e["state"] != "transcribing";
  EXPECT_EQ(finals, 1u);
  EXPECT_EQ(log.with_message("the voice helper stopped unexpectedly").size(), c.logged_error ? 1u : 0u);
  EXPECT_TRUE(log.wait_for("voice search ended"));
  EXPECT_EQ(control->busy.load(), 0);
  EXPECT_EQ(pause_count(), 0u);
  // The wake run's input shows one pause and one resume.
  EXPECT_EQ(wake.wait_input(1, 2), (Lines{"pause", "resume"}));
  EXPECT_EQ(heard_count(), 0u);
}

// Killed and silent error exits send no final event and fail, so on_end reports crashed. The
// failed case already sent its event, so its exit code 1 adds nothing. A cancel with a clean exit
// gives cancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceSearchEndTest,
    ::testing::Values(
        EndCase{"KilledAfterListening",
                {.start = {kListening}, .then = FakeRuns::Then::Kill},
                std::nullopt,
                {{"from", "wake"}, {"reason", "crashed"}, {"state", "failed"}},
                true},
        EndCase{"CancelledAndExitedNormally",
                {.start = {kListening}, .exit_on = "cancel"},
                "cancel",
                {{"from", "wake"}, {"state", "cancelled"}},
                false},
        EndCase{"FailedThenExitedWithAnError",
                {.start = {R"({"event":"failed","reason":"no-speech","detail":"quiet"})"},
                 .then = FakeRuns::Then::Exit,
                 .exit_code = 1},
                std::nullopt,
                {{"from", "wake"}, {"reason", "no-speech"}, {"state", "failed"}},
                false},
        EndCase{"ExitedWithAnErrorSilently",
                {.then = FakeRuns::Then::Exit, .exit_code = 3},
                std::nullopt,
                {{"from", "wake"}, {"reason", "crashed"}, {"state", "failed"}},
                true}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceSearchTest, ASearchThatHeardNothingStopsTheSpeechHelperPreparedForIt) {
  // Speak is turned on so the start prepares a speech helper. The cancel brings no text, so on_end
  // stops that helper and its input ends with stop and EOF.
  testing::add_model_group(models(), "speech");
  {
    std::lock_guard lock(voice->settings_lock);
    voice->settings.speak = true;
  }
  helper.script({.start = {kListening}, .exit_on = "cancel"});
  start_ok();
  ASSERT_TRUE(speech.wait_started(1)) << "prepared while the search records";
  EXPECT_TRUE(send_voice_command(*voice->search, "cancel"));
  wait_ended(1);
  EXPECT_EQ(speech.wait_input(1, 2), (Lines{"stop", "EOF"}));
}

// A summary still being spoken is stopped for the recording; one that does
// not end in time does not hold the search up.
TEST_F(VoiceSearchTest, ASpokenSummaryIsStoppedAndWaitedForBriefly) {
  testing::LogCapture log("morvel_agent::speak");
  // Speech run 1 reports speaking after its first line; run 2 hangs, so its summary can never
  // stop.
  speech.script({.after_first = {R"({"event":"speaking"})"}}, 1);
  speech.script({.then = FakeRuns::Then::Hang}, 2);
  ASSERT_TRUE(speak_text(voice->speaker, "twelve photos"));
  ASSERT_EQ(speech.wait_input(1, 1), Lines{"twelve photos"});
  start_ok();
  // The start stops the speaking summary before it returns, so stop and EOF are already in run 1's
  // input.
  EXPECT_EQ(speech.input(1), (Lines{"twelve photos", "stop", "EOF"}));
  EXPECT_TRUE(log.saw("the summary stopped for a voice search"));
  EXPECT_TRUE(send_voice_command(*voice->search, "cancel"));
  // The helper script has no exit for cancel, so the run is killed to end it.
  helper.kill(1);
  wait_ended(1);

  ASSERT_TRUE(speak_text(voice->speaker, "three photos"));
  ASSERT_TRUE(speech.wait_started(2));
  // The hanging summary makes this start wait out kSummaryStopWait, log the warning and record
  // anyway.
  start_ok();
  EXPECT_TRUE(log.saw("the summary did not stop in time for the search"));
  EXPECT_TRUE(running()) << "the search started anyway";
  speech.kill(2);
  helper.kill(2);
  wait_ended(2);
}

// The end of one search and the start of the next may meet: the flag the
// new search set must survive the old one's end.
TEST_F(VoiceSearchTest, AStartRightAfterTheLastSearchLetGoKeepsItsBusyFlag) {
  testing::LogCapture log("morvel_agent::voice");
  // Run 1 exits at once; later runs keep listening.
  helper.script({.then = FakeRuns::Then::Exit}, 1);
  helper.script({.start = {kListening}});
  start_ok();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Retries while the first search still holds the state; the start that succeeds becomes session
  // 2.
  for (;;) {
    auto again = start();
    ASSERT_TRUE(again);
    if (!*again) break;
    ASSERT_EQ(**again, VoiceRefusal::Running);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first search never ended";
  }
  ASSERT_TRUE(log.wait_for("voice search ended"));
  // The only end logged is session 1's, and it must leave session 2's busy flag set.
  EXPECT_EQ(log.with_message("voice search ended")[0].field("session"), "1");
  EXPECT_EQ(control->busy.load(), 1) << "the second search still records";
  EXPECT_TRUE(running());
  EXPECT_TRUE(send_voice_command(*voice->search, "cancel"));
  helper.kill(2);
  wait_ended(2);
  EXPECT_EQ(control->busy.load(), 0);
}

}  // namespace
}  // namespace morvel::agent
