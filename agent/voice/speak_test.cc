/*
 * Exercises the speaker against scripted fake helpers: a speech fake whose input lines, arguments,
 * environment and runs are recorded, and a wake listener sharing the speaker's output channel, so
 * "listening" and "speech" events can be awaited in one stream. Each test gets a fresh temporary
 * directory with models and runtime, a wake listener, and a speaker wired to that listener. The
 * duplex cases check both ways the wake helper is kept from hearing speech: forwarded played
 * blocks, or a counted pause matched by one resume.
 */
#include "agent/voice/speak.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "agent/testing/fake_runs.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using proto::Json;
using Lines = std::vector<std::string>;
using testing::FakeRuns;

const std::vector<std::string> kPhrases = {"hey morvel"};
const std::string kSpeaking = R"({"event":"speaking"})";
const std::string kDone = R"({"event":"done"})";

class SpeakerTest : public ::testing::Test {
 protected:
  // The speech fake is tied to MORVEL_SPEAK, the same variable NoHelperMeansNothingIsSpoken points
  // at a missing path.
  SpeakerTest() : wake(dir.path() / "wake"), speech(dir.path() / "speak", "MORVEL_SPEAK") {
    // The agent ignores SIGPIPE; so does this test, as a write to a helper
    // that has just gone would otherwise end it.
    std::signal(SIGPIPE, SIG_IGN);
    testing::add_wake_model(models());
    // One channel feeds both listener and speaker, so the events reader sees both kinds of event
    // in the order they were sent.
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    // The receiver only exists after make_channel, which is why events is an optional emplaced
    // here rather than built in the initialiser list.
    events.emplace(std::move(rx));
    listener = new_wake_listener(tx, models(), runtime());
    // The speaker is handed the listener so it can pause it or forward played audio to it.
    speaker = new_speaker(tx, models(), runtime(), listener);
  }
  // The speaker is stopped before the listener; both calls run before any member, dir included, is
  // destroyed.
  ~SpeakerTest() override {
    stop_speaking(*speaker);
    stop_wake_listening(*listener);
  }

  std::filesystem::path models() const { return dir.path() / "models"; }
  std::filesystem::path runtime() const { return dir.path() / "runtime"; }
  // Starts listening and waits for the helper's own "listening" event.
  void listen(bool echo) {
    // The fake wake helper's first event says whether it cancels echo, which decides between
    // forwarding played blocks and pausing.
    wake.events("listen", {echo ? R"({"event":"listening","echo":true})" : R"({"event":"listening","echo":false})"});
    start_wake_listening(listener, true, kPhrases, {});
    // An ASSERT in a void helper only returns from listen; the calling test carries on after a
    // failure.
    ASSERT_EQ(events->wait_for("listening").size(), 1u);
  }
  // Read under the listener's own lock, the "listen state" lock.
  uint32_t pause_count() {
    std::lock_guard lock(listener->lock);
    return listener->state.pause_count;
  }
  // Read under "speak state", the lock the speaker itself takes.
  bool slot_empty() {
    std::lock_guard lock(speaker->lock);
    return !speaker->state.helper;
  }

  morvel::testing::TempDir dir;
  testing::FakeWake wake;
  FakeRuns speech;
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<WakeListener> listener;
  std::shared_ptr<Speaker> speaker;
};

TEST_F(SpeakerTest, TheTextReachesTheHelperAsOneLineAfterItsModelsAndRuntime) {
  // CR LF becomes two spaces and a lone CR or LF one each: "a\r\nb\rc\nd" reaches the helper as "a
  // b c d".
  EXPECT_TRUE(speak_text(speaker, "a\r\nb\rc\nd"));
  EXPECT_EQ(speech.wait_input(1, 1), Lines{"a  b c d"});
  EXPECT_EQ(speech.args(1), (Lines{"--models", models().string(), "--runtime", runtime().string()}));
  EXPECT_TRUE(speech.env(1, "LD_LIBRARY_PATH").value_or("").starts_with(runtime().string()));
}

TEST_F(SpeakerTest, ASecondTextRetiresTheUsedHelperAndStartsAFreshOne) {
  EXPECT_TRUE(speak_text(speaker, "one"));
  ASSERT_EQ(speech.wait_input(1, 1), Lines{"one"});
  EXPECT_TRUE(speak_text(speaker, "two"));
  // The used helper gets "stop" and then the end of its input before the fresh one is handed
  // "two".
  EXPECT_EQ(speech.wait_input(1, 3), (Lines{"one", "stop", "EOF"}));
  EXPECT_EQ(speech.wait_input(2, 1), Lines{"two"});
  EXPECT_EQ(speech.runs(), 2);
}

TEST_F(SpeakerTest, PreparingKeepsOneHelperForTheNextTextAndNeedsTheSpeechModels) {
  prepare_speaker(speaker);
  // Without the "speech" model group, preparing starts nothing.
  EXPECT_TRUE(slot_empty()) << "no speech models: nothing to prepare";
  EXPECT_EQ(speech.runs(), 0);

  testing::add_model_group(models(), "speech");
  prepare_speaker(speaker);
  // A second prepare while a helper is held starts no other.
  prepare_speaker(speaker);
  ASSERT_TRUE(speech.wait_started(1));
  EXPECT_TRUE(speak_text(speaker, "hello"));
  EXPECT_EQ(speech.wait_input(1, 1), Lines{"hello"});
  EXPECT_EQ(speech.runs(), 1) << "the prepared helper spoke; none was started beside it";
}

TEST_F(SpeakerTest, NoHelperMeansNothingIsSpoken) {
  // With the helper path missing, nothing is held and no "speech" event is published.
  morvel::testing::ScopedEnv missing("MORVEL_SPEAK", (dir.path() / "no-such-helper").string());
  EXPECT_FALSE(speak_text(speaker, "hello"));
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(events->of("speech").empty());
}

TEST_F(SpeakerTest, SpeechIsReportedAndTheHelperLeavesTheSlotByItself) {
  // After its first input line the fake reports ready, speaking and done and exits by itself; the
  // test expects "speaking" and "done" to appear as the states "speaking" and "spoken".
  speech.script({.after_first = {R"({"event":"ready"})", kSpeaking, kDone}, .exit_after_first = true});
  EXPECT_TRUE(speak_text(speaker, "hello"));
  ASSERT_TRUE(speech.wait_reaped(1));
  EXPECT_EQ(events->wait_for("speech", 2), (std::vector<Json>{{{"state", "speaking"}}, {{"state", "spoken"}}}));
  EXPECT_TRUE(slot_empty());
}

TEST_F(SpeakerTest, APreparedHelperWithoutItsModelsReportsTheFailureAndEmptiesTheSlot) {
  testing::LogCapture log("morvel_agent::speak");
  testing::add_model_group(models(), "speech");
  // The fake fails before any text is given, the case of a prepared helper.
  speech.script({.start = {R"({"event":"failed","reason":"model","detail":"no voice file"})"},
                 .then = FakeRuns::Then::Exit,
                 .exit_code = 1});
  prepare_speaker(speaker);
  ASSERT_TRUE(speech.wait_reaped(1));
  // Only the reason is published; the detail stays out of the event.
  EXPECT_EQ(events->wait_for("speech"), (std::vector<Json>{{{"reason", "model"}, {"state", "failed"}}}));
  ASSERT_TRUE(log.wait_for("speaking failed"));
  // The logged field holds the reason as JSON, hence the quotes.
  EXPECT_EQ(log.with_message("speaking failed")[0].field("reason"), R"("model")");
  EXPECT_TRUE(slot_empty());
}

// How the wake helper is kept from hearing the computer: its echo reference
// or a pause from "speaking" to the speech helper's end.
struct DuplexCase {
  std::string name;
  bool wake_running;
  bool echo;
  // nullptr means the variable is removed for the case, not left as found.
  const char* half_duplex;  // MORVEL_HALF_DUPLEX, nullptr: unset
  bool paused_before;       // something else holds the microphone already
  bool full_duplex;         // "--report-played", and no pause of our own
};

class SpeechDuplexTest : public SpeakerTest, public ::testing::WithParamInterface<DuplexCase> {};

TEST_P(SpeechDuplexTest, PlayedAudioReachesAListeningWakeHelperElseListeningPausesWhileSpeaking) {
  const DuplexCase& c = GetParam();
  // Setting or unsetting the variable in every case keeps an outside value from deciding the
  // result.
  std::optional<morvel::testing::ScopedEnv> half;
  if (c.half_duplex) half.emplace("MORVEL_HALF_DUPLEX", c.half_duplex);
  else half.emplace("MORVEL_HALF_DUPLEX", std::nullopt);
  if (c.wake_running) listen(c.echo);
  if (c.paused_before) pause_wake_listening(*listener);
  // The count is taken after any earlier pause, so expectations are relative to it.
  const uint32_t before = pause_count();

  // Blocks with a rate that is not a non-negative integer or samples that
  // are not text are dropped.
  speech.script({.after_first = {kSpeaking, R"({"event":"played","rate":24000,"pcm":"AAAA"})",
                                 R"({"event":"played","rate":-1,"pcm":"BBBB"})",
                                 R"({"event":"played","rate":24000.5,"pcm":"CCCC"})",
                                 R"({"event":"played","rate":16000,"pcm":5})",
                                 R"({"event":"played","rate":16000,"pcm":"DDDD"})"}});
  ASSERT_TRUE(speak_text(speaker, "hello"));
  // Only "speaking" is published; played blocks never become "speech" events.
  ASSERT_EQ(events->wait_for("speech").size(), 1u);
  const Lines args = speech.args(1);
  // The flag is passed exactly in the full-duplex cases.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--report-played") != args.end(), c.full_duplex);
  EXPECT_EQ(pause_count(), before + (c.full_duplex ? 0 : 1));

  stop_speaking(*speaker);
  ASSERT_TRUE(speech.wait_reaped(1));
  EXPECT_EQ(speech.input(1), (Lines{"hello", "stop", "EOF"}));
  EXPECT_EQ(events->of("speech"), (std::vector<Json>{{{"state", "speaking"}}})) << "a stop publishes nothing";
  // The pause taken for half duplex is undone at the helper's end, even though it was stopped.
  EXPECT_EQ(pause_count(), before) << "the pause is matched by one resume at the helper's end";
  EXPECT_TRUE(slot_empty());

  if (c.wake_running) {
    Lines expected;
    if (c.paused_before) expected.push_back("pause");
    // Of the five blocks only the two with a valid rate and text samples are forwarded, as "far
    // <rate> <pcm>"; while something else already holds a pause, the wake fake sees only that
    // "pause" and no forwarded blocks.
    if (c.full_duplex && !c.paused_before) expected = {"far 24000 AAAA", "far 16000 DDDD"};
    // Half duplex shows up at the wake fake as one pause at "speaking" and one resume at the
    // helper's end.
    if (!c.full_duplex && !c.paused_before) expected = {"pause", "resume"};
    EXPECT_EQ(wake.wait_input(1, expected.size()), expected);
  }
}

// Only "1" asks for half duplex, so "yes" still gives full duplex with an echo-cancelling wake
// helper.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechDuplexTest,
    ::testing::Values(DuplexCase{"EchoCancellingWake", true, true, nullptr, false, true},
                      DuplexCase{"EchoCancellingWakeWhilePaused", true, true, nullptr, true, true},
                      DuplexCase{"AnyOtherVariableValue", true, true, "yes", false, true},
                      DuplexCase{"HalfDuplexAsked", true, true, "1", false, false},
                      DuplexCase{"WakeWithoutEchoCancelling", true, false, nullptr, false, false},
                      DuplexCase{"NoWakeHelper", false, false, nullptr, false, false}),
    [](const auto& info) { return info.param.name; });

// A wake helper that stops reading its input must not hold up speech or
// listening: a block that does not fit is dropped.
TEST_F(SpeakerTest, AWakeHelperThatStopsReadingLosesBlocksAndFreezesNothing) {
  FakeRuns deaf_wake(dir.path() / "deaf", "MORVEL_WAKE");
  // This wake fake reports echo cancelling and then never reads its input, so forwarded blocks
  // pile up in its pipe.
  deaf_wake.script({.start = {R"({"event":"listening","echo":true})"}, .then = FakeRuns::Then::Hang});
  start_wake_listening(listener, true, kPhrases, {});
  ASSERT_EQ(events->wait_for("listening").size(), 1u);

  // Each block carries 16384 sample characters; 64 of them total about 1 MiB.
  const std::string block = R"({"event":"played","rate":24000,"pcm":")" + std::string(16384, 'A') + R"("})";
  std::vector<std::string> spoken = {kSpeaking};
  spoken.insert(spoken.end(), 64, block);  // 1 MiB: far more than a pipe holds
  spoken.push_back(kDone);
  speech.script({.after_first = spoken, .exit_after_first = true});
  ASSERT_TRUE(speak_text(speaker, "hello"));
  // Both speech events still arrive, so writing to the full pipe did not block the session.
  EXPECT_EQ(events->wait_for("speech", 2).size(), 2u) << "the session went on past the full pipe";
  EXPECT_TRUE(is_wake_listening(*listener)) << "listen state is free";
  ASSERT_TRUE(speech.wait_reaped(1));
  // The hung fake never exits by itself, so it is killed once the speech helper has been reaped.
  deaf_wake.kill(1);
}

}  // namespace
}  // namespace morvel::agent
