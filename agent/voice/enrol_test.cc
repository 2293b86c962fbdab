/*
 * Tests wake-phrase enrolment against a fake wake helper: refusals before anything starts, one
 * enrolment at a time, cancelling, crashes and helper failures, and saving a result to the index
 * and the live settings before listening restarts. The fixture builds a VoiceControl with
 * listening on and two phrases, sends its outgoing lines to a PublishedEvents capture, and starts
 * the enrolment machinery with an index path and a write gate. Each test scripts the helper's
 * output, drives start_enrolment and cancel_enrolment, then checks the published "enrol" events,
 * the helper's arguments and input, and the listener's pause count.
 */
#include "agent/voice/enrol.h"

#include <gtest/gtest.h>

#include <future>

#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/voice.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"

namespace morvel::agent {
namespace {

using proto::Json;
using Lines = std::vector<std::string>;

// One of the configured phrases, so its enrolment is passed to a restarted listener; the
// "abracadabra" tests use a phrase that is not configured.
constexpr std::string_view kPhrase = "open sesame";

class EnrolmentTest : public ::testing::Test {
 protected:
  // `dir` is declared before `fake`, so the temporary folder exists when the fake helper's path is
  // built from it.
  EnrolmentTest() : fake(dir.path() / "fake") {
    // By default both the wake model and the voice group are present; each refusal case removes
    // one piece.
    testing::add_wake_model(models());
    testing::add_model_group(models(), "voice");
    // The sending end goes to the voice control and the receiving end to `events`, so every
    // published line can be inspected.
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    events.emplace(std::move(rx));
    VoiceSettings settings;
    settings.listen = true;
    settings.phrases = {"hey morvel", std::string(kPhrase)};
    voice = std::make_shared<VoiceControl>(tx, models(), settings, dir.path() / "runtime");
    // Enrolment shares `voice` and saves through `gate`, which a test can close to hold a save
    // back.
    start_enrolments(voice, index_path(), gate);
  }
  ~EnrolmentTest() override {
    cancel_enrolment(*voice);
    stop_wake_listening(*voice->listener);
  }

  std::filesystem::path models() const { return dir.path() / "models"; }
  std::filesystem::path index_path() const { return dir.path() / "index.db"; }
  // A copy of the live settings taken under their lock, so it can be compared after the lock is
  // released.
  VoiceSettings live() {
    std::lock_guard lock(voice->settings_lock);
    return voice->settings;
  }
  // Opens a fresh connection on each call, so it reads whatever the enrolment has committed to the
  // index.
  VoiceSettings stored() {
    auto conn = db::open_index(index_path());
    EXPECT_TRUE(conn);
    return load_voice_settings(*conn);
  }
  uint32_t pause_count() {
    std::lock_guard lock(voice->listener->lock);
    return voice->listener->state.pause_count;
  }
  // Waits until the run's session has ended and resumed listening.
  void wait_ended(int run) {
    // The ASSERT leaves only this helper on failure; the test body goes on and reports its own
    // failures too.
    ASSERT_TRUE(fake.wait_reaped(run));
    // A pause taken for the enrolment must be released when the session ends, whatever way it
    // ends.
    EXPECT_EQ(pause_count(), 0u) << "every pause is matched by one resume";
  }
  std::vector<Json> enrol_events() { return events->of("enrol"); }
  // The expected published event: `extra` plus the phrase, which is always kPhrase, and the state.
  static Json enrol_event(std::string state, Json extra = Json::object()) {
    extra["phrase"] = kPhrase;
    extra["state"] = std::move(state);
    return extra;
  }

  morvel::testing::TempDir dir;
  testing::FakeWake fake;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<VoiceControl> voice;
};

// Each case first restores the model files, the helper variable and the helper's permissions,
// because the previous case broke one of them.
TEST_F(EnrolmentTest, RefusalsStartNothingAndLeaveListeningAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"voice group missing", [&] { std::filesystem::remove(models() / "whisper-base-en-q8.bin"); }, "voice-model"},
      {"wake group missing", [&] { std::filesystem::remove(models() / "silero-vad.onnx"); }, "model"},
      {"spotter will not unpack", [&] { std::filesystem::remove_all(models() / "kws-gigaspeech-3.3M"); }, "model"},
      {"no helper", [] { ::setenv("MORVEL_WAKE", "", 1); }, "helper"},
      {"helper will not start", [&] { ::chmod(fake.path().c_str(), 0644); }, "helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::add_wake_model(models());
    testing::add_model_group(models(), "voice");
    ::setenv("MORVEL_WAKE", fake.path().c_str(), 1);
    ::chmod(fake.path().c_str(), 0755);
    c.arrange();
    // start_enrolment gives a reason string on refusal and nullopt when a helper started.
    EXPECT_EQ(start_enrolment(*voice, kPhrase), c.reason);
    EXPECT_EQ(pause_count(), 0u);
    // False: a refused start leaves nothing to cancel.
    EXPECT_FALSE(cancel_enrolment(*voice));
  }
  // No case may start the helper, and none publishes an enrol or listening event.
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_TRUE(enrol_events().empty());
  EXPECT_TRUE(events->of("listening").empty());
}

// The listening helper is run 1, so the enrolment helper is run 2 and a later one is run 3.
TEST_F(EnrolmentTest, OneAtATimeAndACancelledOneEndsSilently) {
  testing::choose_microphone("mic-7", "Desk Mic");
  listen_after_models(*voice, true);
  ASSERT_TRUE(fake.wait_started(1));
  // Scripts one "enrolling" event for the next helper run in enrol mode.
  fake.events("enrol", {R"({"event":"enrolling","try":1})"});

  EXPECT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  // A second start while one is running is refused with "busy", even for another phrase.
  EXPECT_EQ(start_enrolment(*voice, "hey tamwy"), "busy");
  ASSERT_TRUE(fake.wait_started(2));
  // Enrolment gets the models folder, the voice model as guard and the phrase after "--enrol",
  // with no "--phrase" options.
  EXPECT_EQ(fake.args(2), (Lines{"--models", models().string(), "--guard",
                                 (models() / "whisper-base-en-q8.bin").string(), "--enrol", std::string(kPhrase)}));
  // The helper's environment begins with the chosen microphone's display name and a separator.
  EXPECT_EQ(fake.env(2).substr(0, 9), "Desk Mic|");
  EXPECT_EQ(fake.wait_input(1, 1), Lines{"pause"}) << "the listening helper leaves the microphone alone";
  // The helper's "enrolling" event with try 1 is published as state "listening" with that try.
  EXPECT_EQ(events->wait_for("enrol"), std::vector<Json>{enrol_event("listening", {{"try", 1}})});

  EXPECT_TRUE(cancel_enrolment(*voice));
  // The first cancel ends the session; a second finds nothing.
  EXPECT_FALSE(cancel_enrolment(*voice));
  EXPECT_EQ(fake.wait_input(2, 2), (Lines{"stop", "EOF"}));
  wait_ended(2);
  EXPECT_EQ(enrol_events().size(), 1u) << "a cancelled enrolment reports nothing at its end";
  // Run 1 was paused while the enrolment used the microphone and resumed once it ended.
  EXPECT_EQ(fake.wait_input(1, 2), (Lines{"pause", "resume"}));

  // After a cancelled session has ended, a new enrolment is allowed.
  EXPECT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  ASSERT_TRUE(fake.wait_started(3));
}

// "enrolling" maps to "listening" and "enrol-heard" to "heard"; a helper ended without a result
// adds one "failed" with reason "crashed".
TEST_F(EnrolmentTest, AHelperKilledMidwayIsReportedAsACrash) {
  fake.events("enrol", {R"({"event":"enrolling","try":1})", R"({"event":"enrol-heard","try":1})",
                        R"({"event":"enrolling","try":2})", R"({"event":"enrol-heard","try":2})"});
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  ASSERT_EQ(events->wait_for("enrol", 4).size(), 4u);
  fake.kill(1);
  wait_ended(1);
  EXPECT_EQ(enrol_events(), (std::vector<Json>{enrol_event("listening", {{"try", 1}}),
                                               enrol_event("heard", {{"try", 1}}),
                                               enrol_event("listening", {{"try", 2}}),
                                               enrol_event("heard", {{"try", 2}}),
                                               enrol_event("failed", {{"reason", "crashed"}})}));
  EXPECT_FALSE(cancel_enrolment(*voice));
}

TEST_F(EnrolmentTest, AHelperFailureIsPassedOnOnce) {
  // The helper's detail is dropped: only reason and phrase reach the clients, and no extra
  // "crashed" follows.
  fake.events("enrol", {R"({"event":"failed","reason":"no-speech","detail":"silence"})"}, /*then_exit=*/true);
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  wait_ended(1);
  EXPECT_EQ(enrol_events(), std::vector<Json>{enrol_event("failed", {{"reason", "no-speech"}})});
}

TEST_F(EnrolmentTest, TheResultIsSavedThenListeningRestartsWithIt) {
  testing::LogCapture log("morvel_agent");
  // The helper names the phrase in different case and puts a number among the spellings; the
  // number is dropped and the result is kept under kPhrase.
  fake.events("enrol",
              {R"({"event":"enrolled","phrase":"OPEN SESAME","pieces":["▁open","▁se","same"],)"
               R"("spellings":["open sesami",7,"open says me"]})"},
              /*then_exit=*/true);
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  wait_ended(1);
  EXPECT_EQ(enrol_events(), std::vector<Json>{enrol_event("done")});
  const Enrolled expected{{"▁open", "▁se", "same"}, {"open sesami", "open says me"}};
  EXPECT_EQ(live().enrolment, (EnrolmentSet{{std::string(kPhrase), expected}})) << "under the phrase as asked";
  EXPECT_EQ(stored().enrolment, live().enrolment);
  // The log gives the phrase's kind ("custom"), not its text.
  EXPECT_TRUE(log.saw(R"(the wake phrase was enrolled phrase=custom pieces="▁open ▁se same" )"
                      R"(spellings="open sesami open says me")"));
  ASSERT_TRUE(fake.wait_started(2)) << "listening restarted";
  const Lines args = fake.args(2);
  ASSERT_GE(args.size(), 2u);
  // The restarted listener gets the saved entry as the last option pair, because kPhrase is one of
  // the configured phrases.
  EXPECT_EQ(args[args.size() - 2], "--enrolment");
  EXPECT_EQ(args.back(),
            R"({"open sesame":{"pieces":["▁open","▁se","same"],"spellings":["open sesami","open says me"]}})");
}

TEST_F(EnrolmentTest, APhraseNotInUseIsSavedButNotPassedToTheHelper) {
  // A phrase outside the configured list is still saved, but the restarted helper gets no
  // "--enrolment".
  fake.events("enrol", {R"({"event":"enrolled","pieces":["▁abra"],"spellings":[]})"}, /*then_exit=*/true);
  ASSERT_EQ(start_enrolment(*voice, "abracadabra"), std::nullopt);
  ASSERT_TRUE(fake.wait_reaped(1));
  ASSERT_EQ(events->wait_for("enrol").size(), 1u);
  EXPECT_EQ(stored().enrolment.count("abracadabra"), 1u);
  ASSERT_TRUE(fake.wait_started(2));
  for (const auto& arg : fake.args(2)) EXPECT_NE(arg, "--enrolment");
}

TEST_F(EnrolmentTest, ASaveWaitsForCompactingToEnd) {
  testing::LogCapture log("morvel_agent");
  // With the gate closed the save must wait: nothing is published or stored until it opens.
  gate->close();
  fake.events("enrol", {R"({"event":"enrolled","pieces":["▁open"],"spellings":[]})"}, /*then_exit=*/true);
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  ASSERT_TRUE(log.wait_for("saving the enrolment waits for compacting to finish"));
  EXPECT_TRUE(live().enrolment.empty());
  EXPECT_TRUE(stored().enrolment.empty());
  EXPECT_TRUE(enrol_events().empty());
  gate->open();
  ASSERT_EQ(events->wait_for("enrol"), std::vector<Json>{enrol_event("done")});
  EXPECT_EQ(stored().enrolment.count(std::string(kPhrase)), 1u);
  // The wait is logged once, not once per retry.
  EXPECT_EQ(log.with_message("saving the enrolment waits for compacting to finish").size(), 1u);
  // Listening restarts before run 1 is checked as ended.
  ASSERT_TRUE(fake.wait_started(2)) << "listening restarted after the save";
  wait_ended(1);
}

TEST_F(EnrolmentTest, ASaveThatFailsKeepsTheSharedSettings) {
  testing::LogCapture log("morvel_agent");
  // A folder as the index path makes the open fail, so the save fails.
  voice->enroller->index_path = dir.path();  // a folder: the index will not open
  fake.events("enrol", {R"({"event":"enrolled","pieces":["▁open"],"spellings":[]})"}, /*then_exit=*/true);
  const VoiceSettings before = live();
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  wait_ended(1);
  EXPECT_EQ(enrol_events(), std::vector<Json>{enrol_event("failed", {{"reason", "save"}})});
  EXPECT_EQ(log.with_message("the enrolment could not be kept").size(), 1u);
  // The failed save leaves the shared settings exactly as before, and listening is not restarted.
  EXPECT_EQ(live(), before);
  EXPECT_EQ(fake.runs(), 1) << "listening is not restarted";
}

TEST_F(EnrolmentTest, ACancelledSessionLeavesANewerEnrolmentAlone) {
  // Helper 1 keeps running after its input closes, so it ends only after the newer enrolment has
  // started.
  fake.hold_after_input("enrol");
  ASSERT_EQ(start_enrolment(*voice, "abracadabra"), std::nullopt);
  ASSERT_TRUE(fake.wait_started(1));
  ASSERT_TRUE(cancel_enrolment(*voice));
  ASSERT_EQ(fake.wait_input(1, 2), (Lines{"stop", "EOF"}));  // ended input, not yet exited
  ASSERT_EQ(start_enrolment(*voice, kPhrase), std::nullopt);
  ASSERT_TRUE(fake.wait_started(2));
  fake.release();
  ASSERT_TRUE(fake.wait_reaped(1));
  // The old session's end must not write to, close or pause the newer helper.
  EXPECT_TRUE(fake.input(2).empty()) << "the newer helper's input is still open";
  EXPECT_TRUE(enrol_events().empty());
  // The old session released its own pause; only the newer enrolment's pause remains.
  EXPECT_EQ(pause_count(), 1u) << "only the newer enrolment's pause is left";
  EXPECT_TRUE(cancel_enrolment(*voice));
  wait_ended(2);
}

}  // namespace
}  // namespace morvel::agent
