// Voice search and spoken output with the real helpers built in the tree,
// over stand-in model files: each helper gives up (the transcription helper
// at the microphone when the machine has none, else at its models), and the
// agent's side reports it once and settles its state.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/voice.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::Json;
using namespace std::chrono_literals;

class RealSearchSpeechTest : public ::testing::Test {
 protected:
  RealSearchSpeechTest() {
    std::signal(SIGPIPE, SIG_IGN);
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    events.emplace(std::move(rx));
    VoiceSettings settings;
    settings.phrases = {"hey morvel"};
    voice = std::make_shared<VoiceControl>(tx, models(), settings, fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path(),
                                           control);
  }
  ~RealSearchSpeechTest() override {
    send_voice_command(*voice->search, "cancel");
    stop_speaking(*voice);
  }

  fs::path models() const { return dir.path() / "models"; }
  // Waits for the state to let go of the helper (its session's last step).
  template <typename Held>
  bool wait_empty(Held held) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (held()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  morvel::testing::TempDir dir;
  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<VoiceControl> voice;
};

TEST_F(RealSearchSpeechTest, ASearchOverStandInModelsFailsOnceAndSettles) {
  morvel::testing::ScopedEnv located("MORVEL_VOICE", MORVEL_VOICE_BINARY);
  testing::add_model_group(models(), "voice");
  auto started = start_voice_search(*voice, voice_helper_path(), models() / "whisper-base-en-q8.bin",
                                    proto::VoiceOrigin::Box);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(*started);
  events->wait_for("voice", 1, 60s);
  ASSERT_TRUE(wait_empty([&] {
    std::lock_guard lock(voice->search->lock);
    return voice->search->state.running.has_value();
  }));
  const auto published = events->of("voice");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["state"], "failed");
  EXPECT_EQ(published[0]["from"], "box");
  EXPECT_TRUE(published[0]["reason"] == "model" || published[0]["reason"] == "microphone") << published[0];
  EXPECT_EQ(control->busy.load(), 0);
  std::lock_guard lock(voice->listener->lock);
  EXPECT_EQ(voice->listener->state.pause_count, 0u) << "listening resumed once";
}

TEST_F(RealSearchSpeechTest, APreparedSpeechHelperWithoutItsModelsFailsWithModelAndLeavesTheSlot) {
  morvel::testing::ScopedEnv located("MORVEL_SPEAK", MORVEL_SPEAK_BINARY);
  testing::add_model_group(models(), "speech");
  prepare_speaker(voice->speaker);
  EXPECT_EQ(events->wait_for("speech", 1, 60s), (std::vector<Json>{{{"reason", "model"}, {"state", "failed"}}}));
  EXPECT_TRUE(wait_empty([&] {
    std::lock_guard lock(voice->speaker->lock);
    return voice->speaker->state.helper.has_value();
  }));
}

}  // namespace
}  // namespace morvel::agent
