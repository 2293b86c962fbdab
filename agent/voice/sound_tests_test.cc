// The speaker and microphone tests with stand-in helpers: what each helper
// is started with, the "soundTest" events its output turns into, wake
// listening paused for exactly as long as a test runs, and no helper left
// behind by a test that fails or hangs.
#include "agent/voice/sound_tests.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "agent/testing/fake_helper.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/voice_models.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using agent::testing::FakeHelper;
using platform::sound::Device;
using platform::sound::Sound;
using proto::Json;
using End = FakeHelper::End;

FakeHelper::Script script(std::vector<std::string> out, End end, std::optional<std::string> exit_on = {}) {
  FakeHelper::Script s;
  s.stdout_lines = std::move(out);
  s.end = end;
  s.exit_on = std::move(exit_on);
  return s;
}

bool is_final(const Json& data) { return data.contains("state") && data["state"] != "playing"; }

class SoundTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the agent: writing to a meter that has ended is an error value.
    ::signal(SIGPIPE, SIG_IGN);
    set_fake_sound_text(std::nullopt);
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    state.sound = Sound{{{"desk", "Desk Mic", false}, {"usb", "USB Mic", false}},
                        {{"speakers", "Speakers", false}, {"phones", "Headphones", false}},
                        "desk",
                        "speakers"};
    state.chosen_input = "usb";
    state.chosen_output = "phones";
  }
  void TearDown() override {
    stop_wake_listening(*voice_->listener);
    // Nothing of a test may outlive it: every helper has ended.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watch_.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(watch_.use_count(), 1) << "a test's session still runs";
  }

  // Pauses of wake listening not yet matched by a resume.
  uint32_t pauses() {
    std::lock_guard guard(voice_->listener->lock);
    return voice_->listener->state.pause_count;
  }
  // The "soundTest" data published so far, waiting up to 30 s until `finals`
  // of them are final.
  std::vector<Json> wait_for_finals(size_t finals) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      while (auto line = out_.try_recv()) {
        Json j = Json::parse(line->text);
        EXPECT_EQ(j["event"], "soundTest");
        seen_.push_back(j["data"]);
      }
      size_t count = std::ranges::count_if(seen_, is_final);
      if (count >= finals || std::chrono::steady_clock::now() > until) {
        EXPECT_EQ(count, finals) << "within 30 s";
        return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  morvel::testing::TempDir dir_;
  testing::FakeWake wake_{dir_.path() / "fake-wake"};
  proto::OutputReceiver out_;
  std::shared_ptr<VoiceControl> voice_;
  std::shared_ptr<SoundWatch> watch_ = [this] {
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out_ = std::move(rx);
    testing::add_wake_model(dir_.path() / "models");
    voice_ = std::make_shared<VoiceControl>(tx, dir_.path() / "models", VoiceSettings{}, dir_.path() / "runtime");
    return std::make_shared<SoundWatch>(tx, voice_);
  }();
  std::vector<Json> seen_;
};

TEST_F(SoundTestsTest, EachHelperIsStartedWithItsModeAndItsDeviceOnly) {
  FakeHelper speak(dir_.path(), "MORVEL_SPEAK", script({}, End::Exit));
  FakeHelper voice(dir_.path(), "MORVEL_VOICE", script({}, End::Exit));
  ASSERT_TRUE(test_speaker(*watch_));
  ASSERT_TRUE(test_microphone(*watch_, true));
  EXPECT_EQ(speak.argv(), std::vector<std::string>{"--tone"});
  EXPECT_EQ(speak.env("MORVEL_OUTPUT"), "Headphones");
  EXPECT_EQ(speak.env("MORVEL_INPUT"), std::nullopt);
  EXPECT_EQ(voice.argv(), std::vector<std::string>{"--meter"});
  EXPECT_EQ(voice.env("MORVEL_INPUT"), "USB Mic");
  EXPECT_EQ(voice.env("MORVEL_OUTPUT"), std::nullopt);
  wait_for_finals(2);

  // The chosen output unplugged: the system default plays, unnamed.
  {
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    state.sound->outputs.pop_back();
  }
  FakeHelper again(dir_.path() / "again", "MORVEL_SPEAK", script({}, End::Exit));
  ASSERT_TRUE(test_speaker(*watch_));
  EXPECT_EQ(again.env("MORVEL_OUTPUT"), std::nullopt);
  wait_for_finals(3);
}

TEST_F(SoundTestsTest, HelperOutputBecomesSoundTestEvents) {
  struct Case {
    const char* name;
    const char* variable;
    std::vector<std::string> out;
    std::vector<Json> expected;
  };
  const Case cases[] = {
      {"a chime that plays", "MORVEL_SPEAK",
       {R"({"event":"ready"})", R"({"event":"speaking"})", R"({"event":"done"})"},
       {{{"kind", "speaker"}, {"state", "playing"}}, {{"kind", "speaker"}, {"state", "done"}}}},
      {"a speaker helper that ends after speaking without done", "MORVEL_SPEAK",
       {R"({"event":"speaking"})"},
       {{{"kind", "speaker"}, {"state", "playing"}}, {{"kind", "speaker"}, {"state", "failed"}}}},
      {"levels copied as given, the helper's own done ignored", "MORVEL_VOICE",
       {R"({"event":"listening"})", R"({"event":"level","level":0.25})", R"({"event":"level"})",
        R"({"event":"done"})"},
       {{{"kind", "microphone"}, {"level", 0.25}},
        {{"kind", "microphone"}, {"level", nullptr}},
        {{"kind", "microphone"}, {"state", "done"}}}},
      {"a meter that fails", "MORVEL_VOICE",
       {R"({"event":"level","level":0.5})", R"({"event":"failed","reason":"no-microphone","detail":"none"})"},
       {{{"kind", "microphone"}, {"level", 0.5}},
        {{"kind", "microphone"}, {"reason", "no-microphone"}, {"state", "failed"}}}},
  };
  for (const auto& c : cases) {
    FakeHelper helper(dir_.path() / c.name, c.variable, script(c.out, End::Exit));
    seen_.clear();
    ASSERT_TRUE(std::string_view(c.variable) == "MORVEL_SPEAK" ? test_speaker(*watch_) : test_microphone(*watch_, true))
        << c.name;
    EXPECT_EQ(wait_for_finals(1), c.expected) << c.name;
    // The session resumes before it publishes its final.
    EXPECT_EQ(pauses(), 0u) << c.name;
  }
}

TEST_F(SoundTestsTest, AChimeWhileTheWakeHelperListensPausesItForExactlyThatLong) {
  start_wake_listening(voice_->listener, true, {"hey morvel"}, {});
  ASSERT_TRUE(wake_.wait_started(1));
  FakeHelper speak(dir_.path(), "MORVEL_SPEAK",
                   script({R"({"event":"speaking"})", R"({"event":"done"})"}, End::Exit));
  ASSERT_TRUE(test_speaker(*watch_));

  // Every event a client sees, in order, until the chime's final.
  std::vector<std::pair<std::string, Json>> events;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events.empty() || !(events.back().first == "soundTest" && is_final(events.back().second))) {
    auto left = until - std::chrono::steady_clock::now();
    ASSERT_GT(left, std::chrono::steady_clock::duration::zero()) << "no final chime event within 30 s";
    auto next = out_.recv_for(left);
    if (!next.item) continue;
    Json j = Json::parse(next.item->text);
    events.emplace_back(j["event"].get<std::string>(), j["data"]);
  }
  const Json paused = {{"on", true}, {"state", "paused"}};
  const Json listening = {{"on", true}, {"state", "listening"}};
  const std::vector<std::pair<std::string, Json>> expected = {
      {"listening", paused},
      {"soundTest", {{"kind", "speaker"}, {"state", "playing"}}},
      {"listening", listening},
      {"soundTest", {{"kind", "speaker"}, {"state", "done"}}},
  };
  EXPECT_EQ(events, expected);
  // The helper itself was told, once each way, and still listens.
  EXPECT_EQ(wake_.wait_input(1, 2), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_EQ(pauses(), 0u);
  EXPECT_TRUE(is_wake_listening(*voice_->listener));
}

TEST_F(SoundTestsTest, ANewMeterStopsTheOldOneAndListeningWaitsForBoth) {
  EXPECT_TRUE(test_microphone(*watch_, false));  // none running: nothing happens
  EXPECT_TRUE(wait_for_finals(0).empty());
  EXPECT_EQ(pauses(), 0u);

  FakeHelper first(dir_.path() / "first", "MORVEL_VOICE", script({R"({"event":"level","level":0.1})"}, End::Input));
  ASSERT_TRUE(test_microphone(*watch_, true));
  EXPECT_EQ(pauses(), 1u);
  FakeHelper second(dir_.path() / "second", "MORVEL_VOICE", script({}, End::Input));
  ASSERT_TRUE(test_microphone(*watch_, true));
  // The old meter read "stop", then the end of its input, and ended.
  EXPECT_EQ(first.wait_for_input(1), std::vector<std::string>{"stop"});
  wait_for_finals(1);
  EXPECT_EQ(second.argv(), std::vector<std::string>{"--meter"});
  EXPECT_EQ(pauses(), 1u) << "the new meter still runs";

  ASSERT_TRUE(test_microphone(*watch_, false));
  EXPECT_EQ(second.wait_for_input(1), std::vector<std::string>{"stop"});
  wait_for_finals(2);
  EXPECT_EQ(pauses(), 0u);
}

TEST_F(SoundTestsTest, OneChimeAtATimeAndNoneLongerThanTheLimit) {
  // Short, so the test does not wait long, yet far longer than two calls in
  // a row take; on a loaded machine the helper may not even have said
  // "speaking" by then, and that must not matter.
  watch_->test_limit = std::chrono::seconds(2);
  std::atomic<int> spawned = 0;
  watch_->after_test_spawn = [&](Process&) { ++spawned; };
  FakeHelper hanging(dir_.path(), "MORVEL_SPEAK", script({R"({"event":"speaking"})"}, End::Hang));
  ASSERT_TRUE(test_speaker(*watch_));
  ASSERT_TRUE(test_speaker(*watch_)) << "answered as playing";
  EXPECT_EQ(wait_for_finals(1).back(), (Json{{"kind", "speaker"}, {"state", "failed"}}));
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(pauses(), 0u);

  // The limit holds for a meter too, whose final is as usual.
  FakeHelper meter(dir_.path(), "MORVEL_VOICE", script({}, End::Hang));
  ASSERT_TRUE(test_microphone(*watch_, true));
  EXPECT_EQ(wait_for_finals(2).back(), (Json{{"kind", "microphone"}, {"state", "done"}}));
  EXPECT_EQ(pauses(), 0u);
}

TEST_F(SoundTestsTest, AFailedStartLeavesNothingRunningAndNothingPaused) {
  pid_t child = 0;
  watch_->after_test_spawn = [&](Process& p) {
    child = p.pid();
    (void)p.take_stdout();  // dropped, closed: as if there were no pipe
  };
  FakeHelper speak(dir_.path(), "MORVEL_SPEAK", script({}, End::Hang));
  FakeHelper voice(dir_.path(), "MORVEL_VOICE", script({}, End::Hang));
  for (bool speaker : {true, false}) {
    auto started = speaker ? test_speaker(*watch_) : test_microphone(*watch_, true);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "no stdout");
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), -1) << "the child was killed and reaped";
    EXPECT_EQ(pauses(), 0u);
  }
  EXPECT_FALSE(watch_->meter);
  EXPECT_FALSE(watch_->speaker_playing);
  watch_->after_test_spawn = nullptr;

  // Missing helpers: an empty variable or a folder.
  morvel::testing::ScopedEnv no_speak("MORVEL_SPEAK", "");
  morvel::testing::ScopedEnv no_voice("MORVEL_VOICE", dir_.path().string());
  EXPECT_EQ(test_speaker(*watch_).error().text(), "the speech helper is missing");
  EXPECT_EQ(test_microphone(*watch_, true).error().text(), "the voice helper is missing");
  EXPECT_EQ(pauses(), 0u);
  EXPECT_TRUE(wait_for_finals(0).empty());
}

}  // namespace
}  // namespace morvel::agent
