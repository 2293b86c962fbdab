// The second check's decisions on scripted transcripts: what the agent
// hears of each spotter hit.
#include "wake/check.h"

#include <gtest/gtest.h>

#include "wake/testing/fake_transcriber.h"

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranscriber;

// Each test starts with a fake transcriber writing to log_, guards for two phrases and a guard
// model path, which turns the second check on.
class SecondCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { guard(); }
  void guard() {
    state_.check.guard_model = "whisper.bin";
    state_.check.transcriber = std::make_unique<FakeTranscriber>(log_);
    state_.check.guards = {make_phrase_guard("hey morvel", {}), make_phrase_guard("hey there friend", {})};
  }
  // Every hit carries `audio` samples of 0.01 and score 1.23456, which events report as 1.23; all
  // hits arrive at t0_.
  std::vector<proto::Json> hits(std::vector<std::string> phrases, std::size_t audio = 48000) {
    std::vector<DueHit> due;
    for (std::string& p : phrases) due.push_back({std::move(p), std::vector<float>(audio, 0.01f), 1.23456f});
    return second_check_hits(state_, std::move(due), t0_);
  }
  // The decision on one hit heard with `transcript` once speech has ended.
  proto::Json decided(const std::string& transcript) {
    log_.transcripts = {transcript};
    std::vector<proto::Json> events = hits({"hey morvel"});
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? proto::Json() : events[0];
  }

  FakeTranscriber::Log log_;
  ListenerState state_;
  Instant t0_ = Instant{} + 100s;
};

TEST_F(SecondCheckTest, WithoutAGuardEveryHitIsHeard) {
  // Clearing the part removes both the guard model and the transcriber.
  state_.check = {};
  EXPECT_EQ(hits({"hey morvel", "hey there friend"}),
            (std::vector<proto::Json>{{{"event", "heard"}, {"phrase", "hey morvel"}},
                                      {{"event", "heard"}, {"phrase", "hey there friend"}}}));
}

TEST_F(SecondCheckTest, Decisions) {
  auto heard = [](nlohmann::json request) {
    proto::Json e = {{"distance", 0.0}, {"event", "heard"}, {"phrase", "hey morvel"}, {"score", 1.23}};
    if (!request.is_null()) e["request"] = request;
    return e;
  };
  // Case, punctuation, the greeting and the name are stripped from the request.
  EXPECT_EQ(decided("Hey Morvel, show me the beach."), heard("show me the beach"));
  // Filler after the phrase leaves no request field at all.
  EXPECT_EQ(decided("hey morvel um"), heard(nullptr));
  EXPECT_EQ(decided("hey morvel"), heard(nullptr));
  EXPECT_EQ(decided("hey morvel stop it"), heard("stop it"));
  EXPECT_EQ(decided("hey morvel morvel could you please find the dog"), heard("could you please find the dog"));
  // Words judged not meant for the assistant refuse the phrase even though the name matched.
  EXPECT_EQ(decided("hey morvel what a lovely day"),
            (proto::Json{{"distance", 0.0}, {"event", "refused"}, {"phrase", "hey morvel"}, {"score", 1.23},
                         {"why", "not-for-morvel"}}));
  // Another listening phrase was said.
  EXPECT_EQ(decided("hey there friend show me the beach")["phrase"], "hey there friend");

  const proto::Json refused = decided("what a lovely day");
  EXPECT_EQ(refused["event"], "refused");
  EXPECT_EQ(refused["why"], "name");
  const double distance = refused["distance"].get<double>();
  EXPECT_EQ(std::round(distance * 100) / 100, distance);  // two decimals at most
  // Five fields: distance, event, phrase, score and why; "text" appears only when measuring.
  EXPECT_EQ(refused.size(), 5u);
  // The model goes after every decision.
  EXPECT_EQ(log_.loads, 8);
  EXPECT_EQ(log_.releases, 8);
}

TEST_F(SecondCheckTest, AFailingModelLetsEveryHitThroughUnchecked) {
  log_.fail_load = true;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(hits({"hey morvel"}),
              (std::vector<proto::Json>{{{"event", "heard"}, {"phrase", "hey morvel"}, {"unchecked", true}}}));
  // A failed load is not kept: each hit tries the model again.
  EXPECT_EQ(log_.loads, 3);  // tried again on each hit
  const std::string notes = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find("the second check failed: loading the speech model broken.bin: not a whisper model\n"),
            std::string::npos)
      << notes;

  log_.fail_load = false;
  log_.fail_transcribe = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hits({"hey morvel"})[0]["unchecked"], true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the second check failed: transcribing: the model failed to run\n");
}

TEST_F(SecondCheckTest, WhileTheComputerSpeaksTheClipIsShorter) {
  // With echo_until set, the clip is cut to its last 30400 samples; once reset, all 48000 go.
  state_.echo.echo_until = t0_ + 1s;
  decided("hey morvel");
  state_.echo.echo_until.reset();
  decided("hey morvel");
  EXPECT_EQ(log_.clips, (std::vector<std::size_t>{30400, 48000}));
}

TEST_F(SecondCheckTest, WaitingForWhatFollows) {
  // Speech goes on: the check waits, and the rest of the chunk's hits go.
  state_.speaking_until = t0_ + 600ms;
  state_.last_speech = t0_;
  log_.transcripts = {"hey morvel", "hey morvel show me the beach"};
  EXPECT_TRUE(hits({"hey morvel", "hey there friend"}).empty());
  ASSERT_TRUE(check_waiting(state_));

  // Words keep coming for more than 5 s: the decision comes at the deadline,
  // on the phrase and everything after it.
  std::optional<proto::Json> event;
  Instant now = t0_;
  // Three speech windows and 1600 samples every 100 ms, with speech never quiet for 450 ms, so
  // only the deadline ends it at k = 50. The second transcription hears 48000 + 50 * 1600 samples.
  for (int k = 1; k <= 60 && !event; ++k) {
    now = t0_ + k * 100ms;
    state_.speech_windows += 3;
    state_.last_speech = now;
    state_.speaking_until = now + 600ms;
    event = continue_waiting_check(state_, std::vector<float>(1600), now);
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(now, t0_ + 5s);
  EXPECT_EQ((*event)["request"], "show me the beach");
  EXPECT_EQ(log_.clips, (std::vector<std::size_t>{48000, 48000 + 50 * 1600}));
  EXPECT_FALSE(check_waiting(state_));
}

TEST_F(SecondCheckTest, LittleSpeechAfterThePhraseKeepsTheFirstTranscript) {
  state_.speaking_until = t0_ + 600ms;
  state_.last_speech = t0_;
  log_.transcripts = {"hey morvel show me the dogs", "hey morvel show me the beach"};
  EXPECT_TRUE(hits({"hey morvel"}).empty());
  // Nine windows fall short of ten, so there is no second transcription and the first transcript
  // stands.
  state_.speech_windows = 9;
  // 450 ms equals the quiet limit, and >= ends the wait.
  std::optional<proto::Json> event = continue_waiting_check(state_, std::vector<float>(1600), t0_ + 450ms);
  ASSERT_TRUE(event);  // 0.45 s since the last speech
  EXPECT_EQ((*event)["request"], "show me the dogs");
  EXPECT_EQ(log_.clips.size(), 1u);
}

TEST_F(SecondCheckTest, MeasuringAddsTheTranscriptsAndTheTime) {
  state_.check.measuring = true;
  state_.speaking_until = t0_ + 600ms;
  state_.last_speech = t0_;
  log_.transcripts = {"hey morvel", "hey morvel show me the beach"};
  hits({"hey morvel"});
  state_.speech_windows = 12;
  // Ending speech decides at once; 12 windows reach ten, so the longer clip is transcribed, and
  // 1.26 s rounds to 1.3.
  state_.speaking_until.reset();  // speech has ended
  std::optional<proto::Json> event = continue_waiting_check(state_, std::vector<float>(1600), t0_ + 1260ms);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["text"], "hey morvel");
  EXPECT_EQ((*event)["follow"], "hey morvel show me the beach");
  EXPECT_EQ((*event)["since"], 1.3);
  // Measuring keeps the model after both the acceptance and the refusal below.
  EXPECT_EQ(log_.releases, 0);  // measuring keeps the model

  log_.transcripts = {"what a lovely day"};
  const std::vector<proto::Json> refused = hits({"hey morvel"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["text"], "what a lovely day");
}

}  // namespace
}  // namespace morvel::wake
