// The wake helper built in this tree, started by the agent's listener and
// phrase check over stand-in model files it cannot load: what the clients
// see when the helper gives up at once, and a check's answer passed on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/listen.h"
#include "agent/voice/phrase_check.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using proto::Json;

class RealWakeHelperTest : public ::testing::Test {
 protected:
  RealWakeHelperTest() {
    testing::add_wake_model(models());
    testing::add_model_group(models(), "voice");
  }
  std::filesystem::path models() const { return dir.path() / "models"; }
  // The folder of the inference runtime the helper is linked against.
  static std::filesystem::path runtime() { return std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path(); }

  morvel::testing::TempDir dir;
  morvel::testing::ScopedEnv helper{"MORVEL_WAKE", MORVEL_WAKE_BINARY};
};

TEST_F(RealWakeHelperTest, AHelperThatCannotLoadItsModelFailsOnceWithoutACrash) {
  testing::LogCapture log("morvel_agent");
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  testing::PublishedEvents events(std::move(rx));
  auto listener = new_wake_listener(tx, models(), runtime());
  start_wake_listening(listener, true, {"hey morvel", "hey tamwy"}, {});
  const auto failed = events.wait_for("listening");
  ASSERT_EQ(failed, (std::vector<Json>{{{"on", false}, {"reason", "model"}, {"state", "failed"}}}));
  ASSERT_TRUE(log.wait_for("listening failed"));
  // The helper exits after its "failed"; its session then lets it go.
  for (int i = 0; i < 2000 && is_wake_listening(*listener); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(is_wake_listening(*listener));
  EXPECT_EQ(events.of("listening"), failed) << "no crash after a failure";
}

TEST_F(RealWakeHelperTest, APhraseCheckAnswerIsPassedOn) {
  const Json answer = check_wake_phrase(models(), runtime(), "open sesame", PhraseCheckLimits{});
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_FALSE(answer.contains("event"));
  EXPECT_FALSE(answer.contains("pieces"));
  EXPECT_EQ(answer["reason"], "model") << answer;
}

}  // namespace
}  // namespace morvel::agent
