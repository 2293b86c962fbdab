// The listening loop's detection, with a scripted spotter and the real
// speech gate (sherpa-onnx's detector running a stand-in model whose speech
// is simply loudness).
#include "wake/listener.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "wake/testing/fake_spotter.h"
#include "wake/testing/fake_transcriber.h"

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;
using morvel::testing::TempDir;
using testing::FakeSpotter;

constexpr float kLoud = 0.2f;

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Result<void> made = voice::testing::make_vad_model("energy", dir_->path() / "energy.onnx");
    ASSERT_TRUE(made) << made.error().text();
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(dir_->path() / "energy.onnx");
    ASSERT_TRUE(gate) << gate.error().text();
    state_.gate = std::move(*gate);
    state_.spotter = std::make_unique<FakeSpotter>(log_);
  }

  // The second check on, with a model that will not load: every hit is
  // heard unchecked, at the time the loop hands it over.
  void guard() {
    state_.check_delay = kCheckDelay;
    state_.check.guard_model = "whisper.bin";
    transcripts_.fail_load = true;
    state_.check.transcriber = std::make_unique<testing::FakeTranscriber>(transcripts_);
  }

  // One chunk of `n` samples, loud or silent, at the next time on a clock
  // that runs with the samples.
  std::vector<proto::Json> chunk(std::size_t n, bool loud) {
    samples_ += n;
    const Instant now = Instant{} + std::chrono::microseconds(samples_ * 1'000'000 / 16000);
    return detect_in_chunk(state_, std::vector<float>(n, loud ? kLoud : 0.0f), now);
  }
  // `count` chunks of one window each; the events with their chunk number.
  std::vector<std::pair<int, proto::Json>> windows(int count, bool loud) {
    std::vector<std::pair<int, proto::Json>> out;
    for (int i = 0; i < count; ++i, ++chunks_)
      for (proto::Json& e : chunk(kWindow, loud)) out.emplace_back(chunks_, std::move(e));
    return out;
  }

  static TempDir* dir_;
  FakeSpotter::Log log_;
  testing::FakeTranscriber::Log transcripts_;
  ListenerState state_;
  uint64_t samples_ = 0;
  int chunks_ = 0;
};
TempDir* ListenerTest::dir_ = nullptr;

TEST_F(ListenerTest, WithoutACheckAHitIsHeardInItsOwnChunk) {
  windows(30, false);
  windows(10, true);
  log_.hits_at = {log_.decodes + 1, log_.decodes + 2};  // two hits in one chunk of three windows
  const std::vector<proto::Json> events = chunk(3 * kWindow, true);
  ASSERT_EQ(events.size(), 2u);
  for (const proto::Json& e : events) EXPECT_EQ(e, (proto::Json{{"event", "heard"}, {"phrase", "hey morvel"}}));
  EXPECT_EQ(log_.resets, 2);
}

TEST_F(ListenerTest, SpeechBringsTheHalfSecondBeforeIt) {
  windows(40, false);  // 20480 samples of silence
  windows(12, true);
  ASSERT_FALSE(log_.accepted.empty());
  EXPECT_EQ(log_.accepted.front(), kPreRoll);  // never more than 0.5 s
  for (std::size_t i = 1; i < log_.accepted.size(); ++i) EXPECT_EQ(log_.accepted[i], kWindow);

  // Speech ends 0.6 s after the last speech window: a new stream, and what
  // follows goes to the pre-roll again.
  const int streams = log_.streams;
  windows(60, false);
  EXPECT_EQ(log_.streams, streams + 1);
  EXPECT_FALSE(state_.speaking_until);
  EXPECT_EQ(state_.pre_roll.size(), kPreRoll);

  // A short silence before speech: the pre-roll holds only that.
  reset_listener(state_);
  log_.accepted.clear();
  windows(3, false);
  windows(12, true);
  EXPECT_LE(log_.accepted.front(), 3 * kWindow + 4 * kWindow);
}

TEST_F(ListenerTest, SmallChunksWaitForAWholeWindow) {
  chunk(300, false);
  EXPECT_EQ(state_.gate_buffer.size(), 300u);
  chunk(300, false);
  EXPECT_EQ(state_.gate_buffer.size(), 88u);
  EXPECT_EQ(state_.pre_roll.size(), kWindow);
}

TEST_F(ListenerTest, WithACheckAHitFallsDueAfterThreeTenthsOfASecond) {
  guard();
  windows(20, false);
  windows(8, true);
  log_.hits_at = {log_.decodes + 1};
  int detected = chunks_;
  while (state_.pending.empty() && chunks_ < 100) detected = chunks_, windows(1, true);
  const auto during = windows(40, true);  // speech goes on well past the due time
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].second, (proto::Json{{"event", "heard"}, {"phrase", "hey morvel"}, {"unchecked", true}}));
  // Due 0.3 s after the chunk that found it, on the audio clock: 10 windows
  // of 32 ms on.
  EXPECT_EQ(during[0].first - detected, 10);
  std::size_t fed = 0;
  for (std::size_t n : log_.accepted) fed += n;
  EXPECT_EQ(state_.guard_ring.size(), std::min(kGuardRing, fed));
}

TEST_F(ListenerTest, WithACheckTheEndOfSpeechHandsHitsOverEarly) {
  guard();
  windows(20, false);
  windows(8, true);
  log_.hits_at = {log_.decodes + 1};
  const auto last = windows(1, true);
  EXPECT_TRUE(last.empty());
  EXPECT_EQ(state_.pending.size(), 1u);
  // The gate holds speech a little after loudness ends, then 0.6 s of hang-over.
  const auto after = windows(40, false);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_TRUE(state_.guard_ring.empty());
}

TEST_F(ListenerTest, APauseDropsWhatWasPending) {
  guard();
  windows(20, false);
  log_.hits_at = {3};
  windows(9, true);
  ASSERT_EQ(state_.pending.size(), 1u);
  const int streams = log_.streams;
  reset_listener(state_);
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_EQ(state_.speech_windows, 0u);
  EXPECT_FALSE(state_.speaking_until);
  EXPECT_TRUE(state_.pre_roll.empty());
  EXPECT_EQ(log_.streams, streams + 1);
  EXPECT_TRUE(windows(40, false).empty());
}

TEST_F(ListenerTest, UngatedMeasuringHearsEveryWindow) {
  state_.ungated = true;
  windows(5, false);
  EXPECT_EQ(state_.speech_windows, 5u);
  EXPECT_EQ(log_.accepted.size(), 5u);
}

TEST(KeywordScoreTest, ReadsTheScoreMember) {
  for (auto [json, score] : std::vector<std::pair<std::string, float>>{
           {"", 0.0f}, {"{}", 0.0f}, {"[1]", 0.0f}, {R"({"score": "2"})", 0.0f}, {"{\"score\": 0.75}", 0.75f},
           {R"({"keyword": "a", "score": 3})", 3.0f}, {"not json", 0.0f}})
    EXPECT_EQ(keyword_score(json), score) << json;
}

}  // namespace
}  // namespace morvel::wake
