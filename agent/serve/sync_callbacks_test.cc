// The sync worker's callbacks on a real index: the settings that arrived by
// sync read back and acted on, the "syncedSettings" and "sync" events, and
// the gate that compacting closes.
#include "agent/serve/sync_callbacks.h"

#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using proto::Json;

class SyncCallbacksTest : public ::testing::Test {
 protected:
  SyncCallbacksTest() {
    auto opened = db::open_index(index());
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) rw = std::move(*opened);
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out = std::move(rx);
    outlet = std::make_shared<EventOutlet>(tx);
    voice = std::make_shared<VoiceControl>(tx, dir.path() / "models", VoiceSettings{});
  }

  std::filesystem::path index() const { return dir.path() / "index.db"; }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::set_setting(rw, key, value)); }
  // The settings as the shared copy would hold them before sync brings others.
  void share(bool listen, std::vector<std::string> phrases) {
    std::lock_guard lock(voice->settings_lock);
    voice->settings.listen = listen;
    voice->settings.phrases = std::move(phrases);
  }
  void arrive(const std::vector<std::string>& keys) { apply_synced_settings({outlet, index(), voice}, keys); }
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    while (auto line = out.try_recv()) all.push_back(line->text);
    return all;
  }
  std::optional<WakeRequest> wake_request() {
    std::lock_guard lock(voice->listen_lock);
    return voice->wake_request;
  }

  morvel::testing::TempDir dir;
  db::Connection rw;
  Receiver<proto::OutgoingLine> out;
  std::shared_ptr<EventOutlet> outlet;
  std::shared_ptr<VoiceControl> voice;
};

TEST_F(SyncCallbacksTest, AppearanceAloneIsSentWithEveryAppearanceValueAndLeavesVoiceAlone) {
  set("appearance.theme", "dark");
  set("appearance.text_scale", "1.25");
  share(true, {"hey morvel"});
  arrive({"appearance.theme"});
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"event":"syncedSettings","data":{"appearance":{"text_scale":"1.25","theme":"dark"},)"
                         R"("keys":["appearance.theme"]}})"});
  EXPECT_FALSE(wake_request());
  std::lock_guard lock(voice->settings_lock);
  EXPECT_EQ(voice->settings.phrases, std::vector<std::string>{"hey morvel"});
}

TEST_F(SyncCallbacksTest, SpeakingTurnedOffIsTakenAndLogged) {
  testing::LogCapture log("morvel_agent");
  set("voice.speak", "off");
  {
    std::lock_guard lock(voice->settings_lock);
    voice->settings.speak = true;
  }
  arrive({"voice.speak"});
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"syncedSettings","data":{"appearance":{},"keys":["voice.speak"]}})"});
  {
    std::lock_guard lock(voice->settings_lock);
    EXPECT_FALSE(voice->settings.speak);
  }
  EXPECT_TRUE(log.saw("voice settings arrived by sync phrases=2 speak=false"));
}

TEST_F(SyncCallbacksTest, ListeningRestartsOnlyForOtherPhrasesWhileItIsOn) {
  struct Case {
    const char* name;
    bool listen;
    std::vector<std::string> shared;
    std::string stored;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"the same phrases", true, {"hey morvel", "hey tamwy"}, R"(["hey morvel","hey tamwy"])", false},
      {"another order", true, {"hey morvel", "hey tamwy"}, R"(["hey tamwy","hey morvel"])", true},
      {"a new phrase", true, {"hey morvel"}, R"(["hey morvel","hello photos"])", true},
      {"listening off", false, {"hey morvel"}, R"(["hello photos"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(voice->listen_lock);
      voice->wake_request.reset();
    }
    share(c.listen, c.shared);
    set("voice.listen", c.listen ? "on" : "off");
    set("voice.phrases", c.stored);
    arrive({"voice.phrases"});
    auto request = wake_request();
    ASSERT_EQ(request.has_value(), c.restarted);
    if (request) {
      EXPECT_TRUE(request->listen);
      std::lock_guard lock(voice->settings_lock);
      EXPECT_EQ(request->phrases, voice->settings.phrases);
    }
    EXPECT_EQ(lines().size(), 1u);
  }
}

TEST_F(SyncCallbacksTest, AnIndexThatCannotBeOpenedAppliesNothingAndSendsNothing) {
  SyncedSettingsInputs in{outlet, dir.path() / "missing" / "index.db", voice};
  apply_synced_settings(in, {"voice.speak", "appearance.theme"});
  EXPECT_TRUE(lines().empty());
}

TEST_F(SyncCallbacksTest, TheGateFollowsCompactingAndTheSinkSendsTheView) {
  auto gate = std::make_shared<WriteGate>();
  cloud::SyncCallbacks callbacks = sync_callbacks(outlet, gate, {outlet, index(), voice});
  EXPECT_TRUE(callbacks.gate());
  gate->close();
  EXPECT_FALSE(callbacks.gate());
  gate->open();
  EXPECT_TRUE(callbacks.gate());

  cloud::SyncView view;
  view.state = cloud::SyncViewState::Waiting;
  view.code = "ABCD EFGH JKMN PQRS";
  callbacks.sink(view);
  const std::vector<std::string> sent = lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]), (Json{{"event", "sync"}, {"data", proto::sync_status_json(view)}}));
}

}  // namespace
}  // namespace morvel::agent
