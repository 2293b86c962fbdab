// The sync worker's callbacks on a real index: the settings that arrived by
// sync read back and acted on, the "syncedSettings" and "sync" events, and
// the gate that compacting closes.
#include "agent/serve/sync_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/listen.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using proto::Json;

// Each test gets a fresh index in a temporary folder, a read-write connection for storing values,
// an outlet whose lines arrive in `out`, and a VoiceControl over a fake wake model and helper;
// apply_synced_settings opens the same index read-only on its own.
class SyncCallbacksTest : public ::testing::Test {
 protected:
  SyncCallbacksTest() {
    auto opened = db::open_index(index());
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) rw = std::move(*opened);
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out = std::move(rx);
    outlet = std::make_shared<EventOutlet>(tx);
    testing::add_wake_model(dir.path() / "models");
    voice = std::make_shared<VoiceControl>(tx, dir.path() / "models", VoiceSettings{});
  }
  // Stops any wake listening a test started before the fake helper and the folder are destroyed.
  ~SyncCallbacksTest() override { stop_wake_listening(*voice->listener); }

  std::filesystem::path index() const { return dir.path() / "index.db"; }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::set_setting(rw, key, value)); }
  // The settings as the shared copy would hold them before sync brings others.
  void share(bool listen, std::vector<std::string> phrases) {
    // Taken the way the production code takes it, so the shared copy is changed under the same
    // lock.
    std::lock_guard lock(voice->settings_lock);
    voice->settings.listen = listen;
    voice->settings.phrases = std::move(phrases);
  }
  // Runs the synced-settings step the way the sync callback does, with the keys sync reported.
  void arrive(const std::vector<std::string>& keys) { apply_synced_settings({outlet, index(), voice}, keys); }
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    while (auto line = out.try_recv()) all.push_back(line->text);
    return all;
  }
  // The "syncedSettings" events among the lines sent since the last look.
  size_t synced_events() {
    size_t n = 0;
    // A bool adds as 0 or 1, so this counts the matching events.
    for (const auto& line : lines()) n += Json::parse(line)["event"] == "syncedSettings";
    return n;
  }
  // Wake helper starts so far: each takes the next generation.
  uint64_t wake_starts() const { return voice->listener->generations.load() - 1; }

  morvel::testing::TempDir dir;
  // Declared after `dir`, so it is built after and destroyed before the folder it lives in.
  testing::FakeWake fake{dir.path() / "fake-wake"};
  db::Connection rw;
  Receiver<proto::OutgoingLine> out;
  std::shared_ptr<EventOutlet> outlet;
  std::shared_ptr<VoiceControl> voice;
};

// Only an appearance key is listed, so voice settings are not read: there is no wake start and the
// phrases stay as they were. The appearance object still holds every stored appearance value, here
// theme and text_scale, not only the listed key; contrast is unset and left out.
TEST_F(SyncCallbacksTest, AppearanceAloneIsSentWithEveryAppearanceValueAndLeavesVoiceAlone) {
  set("appearance.theme", "dark");
  set("appearance.text_scale", "1.25");
  share(true, {"hey morvel"});
  arrive({"appearance.theme"});
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"event":"syncedSettings","data":{"appearance":{"text_scale":"1.25","theme":"dark"},)"
                         R"("keys":["appearance.theme"]}})"});
  EXPECT_EQ(wake_starts(), 0u);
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
  // The appearance object is empty because no appearance key is stored in this index.
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"syncedSettings","data":{"appearance":{},"keys":["voice.speak"]}})"});
  {
    std::lock_guard lock(voice->settings_lock);
    EXPECT_FALSE(voice->settings.speak);
  }
  // No voice.phrases is stored here, so the two logged phrases are the defaults the loader fills
  // in.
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
    // Measured per case, because the fixture's listener carries its count over from one case to
    // the next.
    const uint64_t before = wake_starts();
    share(c.listen, c.shared);
    set("voice.listen", c.listen ? "on" : "off");
    set("voice.phrases", c.stored);
    arrive({"voice.phrases"});
    // For "a new phrase": the shared copy has one phrase, the index stores two, and listening is
    // on, so the phrases differ and listening starts once (before + 1). "another order" also
    // restarts, because the phrase lists are compared in order.
    ASSERT_EQ(wake_starts(), before + (c.restarted ? 1 : 0));
    if (c.restarted) {
      // Waits for the fake helper's start, numbered by the generation count, then checks that each
      // shared phrase is among its arguments.
      ASSERT_TRUE(fake.wait_started(static_cast<int>(wake_starts())));
      const std::vector<std::string> args = fake.args(static_cast<int>(wake_starts()));
      std::lock_guard lock(voice->settings_lock);
      for (const std::string& phrase : voice->settings.phrases)
        EXPECT_NE(std::ranges::find(args, phrase), args.end()) << phrase;
    }
    // Each call sends exactly one syncedSettings event, whether or not listening restarted.
    EXPECT_EQ(synced_events(), 1u);
  }
}

TEST_F(SyncCallbacksTest, AnIndexThatCannotBeOpenedAppliesNothingAndSendsNothing) {
  // The "missing" folder makes the read-only open fail, so the function logs and returns before
  // any voice change or event.
  SyncedSettingsInputs in{outlet, dir.path() / "missing" / "index.db", voice};
  apply_synced_settings(in, {"voice.speak", "appearance.theme"});
  EXPECT_TRUE(lines().empty());
}

TEST_F(SyncCallbacksTest, TheGateFollowsCompactingAndTheSinkSendsTheView) {
  auto gate = std::make_shared<WriteGate>();
  cloud::SyncCallbacks callbacks = sync_callbacks(outlet, gate, {outlet, index(), voice});
  // The gate callback reads the gate's flag on each call, so closing and opening the gate flip its
  // answer without building new callbacks.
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
  // The sink sends the view through sync_status_json as the data of a "sync" event.
  EXPECT_EQ(Json::parse(sent[0]), (Json{{"event", "sync"}, {"data", proto::sync_status_json(view)}}));
}

}  // namespace
}  // namespace morvel::agent
