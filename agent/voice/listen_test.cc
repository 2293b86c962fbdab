/*
 * Tests wake listening against a fake wake helper: the helper's arguments and environment,
 * stopping, counted pausing, played audio, failures at start and while running, restarts and the
 * wake handler. The fixture installs only the wake model and captures published lines; tests add
 * the voice group when they need "--guard". listen() starts the default phrases and waits for the
 * next helper run, so each test can count runs and read each run's input lines.
 */
#include "agent/voice/listen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using proto::Json;
using Lines = std::vector<std::string>;

const std::vector<std::string> kDefaultPhrases = {"hey morvel", "hey tamwy"};
// The published events for a running helper, before and after a first pause.
const Json kListening = {{"on", true}, {"state", "listening"}};
const Json kPaused = {{"on", true}, {"state", "paused"}};

class WakeListenerTest : public ::testing::Test {
 protected:
  // `dir` is declared before `fake`, so the folder exists when the fake helper's path is built.
  WakeListenerTest() : fake(dir.path() / "fake") {
    testing::add_wake_model(models());
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    events.emplace(std::move(rx));
    listener = new_wake_listener(tx, models(), dir.path() / "runtime");
  }
  ~WakeListenerTest() override { stop_wake_listening(*listener); }

  std::filesystem::path models() const { return dir.path() / "models"; }
  // Starts listening with the default phrases and waits for the helper.
  void listen(const EnrolmentSet& enrolment = {}) {
    // The run number is taken before starting, since runs() counts helpers started so far.
    const int run = fake.runs() + 1;
    start_wake_listening(listener, true, kDefaultPhrases, enrolment);
    ASSERT_TRUE(fake.wait_started(run));
  }
  std::vector<Json> listening_events() { return events->of("listening"); }

  morvel::testing::TempDir dir;
  testing::FakeWake fake;
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<WakeListener> listener;
};

TEST_F(WakeListenerTest, TheHelperGetsModelsPhrasesGuardAndOnlyTheEnrolmentOfPhrasesInUse) {
  testing::add_model_group(models(), "voice");
  testing::choose_microphone("mic-7", "Desk Mic");
  testing::LogCapture log("morvel_agent");
  // Only "hey tamwy" is a default phrase, so only its entry may reach the helper.
  const EnrolmentSet enrolment = {{"hey tamwy", {{"▁hey", "▁tam"}, {"hey tammy"}}},
                                  {"open sesame", {{"▁open"}, {}}}};
  listen(enrolment);
  EXPECT_EQ(fake.args(1), (Lines{"--models", models().string(), "--phrase", "hey morvel", "--phrase", "hey tamwy",
                                 "--guard", (models() / "whisper-base-en-q8.bin").string(), "--enrolment",
                                 R"({"hey tamwy":{"pieces":["▁hey","▁tam"],"spellings":["hey tammy"]}})"}));
  // The environment starts with the microphone's display name and a separator, then the runtime
  // folder.
  EXPECT_EQ(fake.env(1).substr(0, 9), "Desk Mic|") << "the device's name, never its id";
  EXPECT_EQ(fake.env(1).substr(9, (dir.path() / "runtime").string().size()), (dir.path() / "runtime").string());
  EXPECT_TRUE(log.saw("listening for the wake phrase phrases=hey morvel, hey tamwy checked=true enrolled=1"));
  EXPECT_TRUE(is_wake_listening(*listener));
}

// Without the voice group there is no "--guard"; "open sesame" is not a default phrase, so there
// is no "--enrolment".
TEST_F(WakeListenerTest, WithoutTheVoiceGroupOrAnEnrolmentInUseNeitherOptionIsPassed) {
  testing::LogCapture log("morvel_agent");
  listen({{"open sesame", {{"▁open"}, {}}}});
  EXPECT_EQ(fake.args(1), (Lines{"--models", models().string(), "--phrase", "hey morvel", "--phrase", "hey tamwy"}));
  EXPECT_TRUE(log.saw("listening for the wake phrase phrases=hey morvel, hey tamwy checked=false enrolled=0"));
}

// Stopping clears the held helper before it ends, so its session publishes no "crashed" after
// "off".
TEST_F(WakeListenerTest, ListenFalseStopsTheRunningHelper) {
  listen();
  start_wake_listening(listener, false, kDefaultPhrases, {});
  EXPECT_EQ(fake.wait_input(1, 2), (Lines{"stop", "EOF"}));
  EXPECT_FALSE(is_wake_listening(*listener));
  EXPECT_EQ(events->wait_for("listening").back(), (Json{{"on", false}, {"state", "off"}}));
  ASSERT_TRUE(fake.wait_reaped(1));
  EXPECT_EQ(listening_events(), (std::vector<Json>{{{"on", false}, {"state", "off"}}})) << "a stop is not a crash";
}

// Pause 0 to 1 writes, pause 1 to 2 does not, resume 2 to 1 does not; then 1 to 0 and 0 to 0 each
// write "resume" and publish "listening".
TEST_F(WakeListenerTest, PausingCounts) {
  fake.events("listen", {R"({"event":"listening","echo":true})"});
  listen();
  events->wait_for("listening");
  pause_wake_listening(*listener);
  pause_wake_listening(*listener);
  resume_wake_listening(*listener);
  EXPECT_EQ(fake.wait_input(1, 1), Lines{"pause"});
  EXPECT_EQ(listening_events(), (std::vector<Json>{kListening, kPaused})) << "still paused after one of two resumes";

  resume_wake_listening(*listener);
  resume_wake_listening(*listener);  // at 0: the helper is told again
  EXPECT_EQ(fake.wait_input(1, 3), (Lines{"pause", "resume", "resume"}));
  EXPECT_EQ(listening_events(), (std::vector<Json>{kListening, kPaused, kListening, kListening}));
  std::lock_guard lock(listener->lock);
  EXPECT_EQ(listener->state.pause_count, 0u);
  // Echo was set by the helper's own "listening" event with "echo": true.
  EXPECT_TRUE(listener->state.echo);
}

TEST_F(WakeListenerTest, PlayedAudioGoesToTheHeldHelperOnly) {
  {
    std::lock_guard lock(listener->lock);
    // With no helper held this writes nothing; the first line the helper receives is the later
    // one.
    write_far_audio(listener->state, 24000, "AAAA");  // no helper: nothing to write to
  }
  listen();
  {
    std::lock_guard lock(listener->lock);
    write_far_audio(listener->state, 24000, "AAECAw==");
  }
  EXPECT_EQ(fake.wait_input(1, 1), Lines{"far 24000 AAECAw=="});
}

// The count is 2 before the start, so the new helper gets "pause" straight away; only the second
// resume, 1 to 0, writes "resume".
TEST_F(WakeListenerTest, AHelperStartedWhilePausedIsPausedAtOnceWithoutAnEvent) {
  fake.events("listen", {R"({"event":"listening","echo":false})"});
  pause_wake_listening(*listener);
  pause_wake_listening(*listener);
  listen();
  EXPECT_EQ(events->wait_for("listening"), std::vector<Json>{kListening}) << "the helper's own event is relayed";
  resume_wake_listening(*listener);
  EXPECT_EQ(fake.wait_input(1, 1), Lines{"pause"});
  resume_wake_listening(*listener);
  EXPECT_EQ(fake.wait_input(1, 2), (Lines{"pause", "resume"}));
  EXPECT_EQ(listening_events(), (std::vector<Json>{kListening, kListening}));
}

// A helper that reports "failed" and exits gives one event with no "crashed"; a killed helper
// gives "crashed".
TEST_F(WakeListenerTest, AFailedHelperIsReportedOnceAndAKilledOneAsACrash) {
  testing::LogCapture log("morvel_agent");
  fake.events("listen", {R"({"event":"failed","reason":"microphone","detail":"no access"})"}, /*then_exit=*/true);
  listen();
  ASSERT_TRUE(fake.wait_reaped(1));
  EXPECT_EQ(listening_events(), (std::vector<Json>{{{"on", false}, {"reason", "microphone"}, {"state", "failed"}}}));
  EXPECT_FALSE(is_wake_listening(*listener));
  EXPECT_TRUE(log.saw(R"(listening failed reason="microphone" detail="no access")"));

  // The second run sends no events, so its only published event is its end.
  fake.events("listen", {});
  listen();
  fake.kill(2);
  ASSERT_TRUE(fake.wait_reaped(2));
  EXPECT_EQ(events->wait_for("listening", 2).back(), (Json{{"on", false}, {"state", "crashed"}}));
  EXPECT_EQ(listening_events().size(), 2u);
  EXPECT_FALSE(is_wake_listening(*listener));
}

TEST_F(WakeListenerTest, ARestartLeavesTheOldSessionSilent) {
  // Helper 1 stays alive after its input closes, so it ends while helper 2 is held and must leave
  // it alone.
  fake.hold_after_input("listen");  // the old helper outlives the new one's start
  listen();
  listen();
  EXPECT_EQ(fake.wait_input(1, 2), (Lines{"stop", "EOF"}));
  fake.release();
  ASSERT_TRUE(fake.wait_reaped(1));
  EXPECT_TRUE(listening_events().empty());
  EXPECT_TRUE(is_wake_listening(*listener)) << "the new helper is still held";
  EXPECT_TRUE(fake.input(2).empty());
}

TEST_F(WakeListenerTest, StartFailuresAreWarnedPublishedAndHoldNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    std::string detail;
  };
  // Each case restores the model, the helper variable and the file mode, then breaks one of them.
  const std::string helper = fake.path();
  const std::vector<Case> cases = {
      {"wake group missing", [&] { std::filesystem::remove(models() / "silero-vad.onnx"); }, "model",
       "the wake model has not been downloaded"},
      {"unpack fails", [&] { std::filesystem::remove_all(models() / "kws-gigaspeech-3.3M"); }, "model", ""},
      {"no helper", [] { ::setenv("MORVEL_WAKE", "", 1); }, "helper", "the wake helper is missing"},
      {"spawn fails", [&] { ::chmod(helper.c_str(), 0644); }, "helper", "starting " + helper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::add_wake_model(models());
    ::setenv("MORVEL_WAKE", helper.c_str(), 1);
    ::chmod(helper.c_str(), 0755);
    c.arrange();
    testing::LogCapture log("morvel_agent");
    start_wake_listening(listener, true, kDefaultPhrases, {});
    EXPECT_EQ(listening_events().back(), (Json{{"on", false}, {"reason", c.reason}, {"state", "failed"}}));
    auto warnings = log.with_message("listening for the wake phrase did not start");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("reason"), c.reason);
    // A prefix check: the unpack case gives an empty prefix, since its detail is the unpack error
    // text.
    EXPECT_TRUE(warnings[0].field("detail").starts_with(c.detail)) << warnings[0].field("detail");
    EXPECT_FALSE(is_wake_listening(*listener));
  }
  // No case got as far as running the helper.
  EXPECT_EQ(fake.runs(), 0);
}

TEST_F(WakeListenerTest, HeardPhrasesGoToTheHandlerTheHelperStartedWith) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> heard;
  set_wake_handler(*listener, [&](const std::string& phrase, const std::optional<std::string>& request) {
    std::lock_guard lock(mutex);
    heard.emplace_back(phrase, request);
  });
  fake.events("listen", {R"({"event":"heard","phrase":"hey morvel","request":"","distance":0.25})",
                         R"({"event":"refused","phrase":"open sesame","distance":1.5,"why":"not-for-morvel"})",
                         R"({"event":"heard","phrase":"hey tamwy","request":"show me the beach","unchecked":true})"});
  testing::LogCapture log("morvel_agent");
  listen();
  // Clearing after the start does not reach the running session, which copied the handler when it
  // started.
  clear_wake_handler(*listener);  // the running helper keeps its handler
  ASSERT_TRUE(log.wait_for("wake phrase heard", 2));
  ASSERT_TRUE(log.wait_for("the second check turned a wake down"));
  stop_wake_listening(*listener);
  ASSERT_TRUE(fake.wait_reaped(1));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                         {"hey morvel", std::nullopt}, {"hey tamwy", "show me the beach"}}));
  }
  // An empty request reaches the handler as nullopt and logs as request=false; a missing distance
  // logs as "none".
  EXPECT_TRUE(log.saw("wake phrase heard phrase=hey morvel distance=0.25 unchecked=none request=false"));
  EXPECT_TRUE(log.saw("wake phrase heard phrase=hey tamwy distance=none unchecked=true request=true"));
  EXPECT_TRUE(log.saw("the second check turned a wake down phrase=custom distance=1.5 why=not-for-morvel"));
  // Only whether words followed a wake is logged, never the words.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("beach"), std::string::npos) << line;
}

}  // namespace
}  // namespace morvel::agent
