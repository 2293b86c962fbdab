#include <chrono>
#include <fstream>
#include <future>

#include "agent/testing/handler_fixture.h"
#include "agent/voice/voice.h"
#include "scan/models.h"

namespace morvel::agent {
namespace {

using proto::Json;

// The transcription model and the voice-activity model together.
constexpr uint64_t kVoiceGroupBytes = 81'781'811 + 643'854;

class VoiceMethodsTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    services.voice = std::make_shared<VoiceControl>(services.out, services.models_path, VoiceSettings{});
  }
  VoiceSettings live() {
    std::lock_guard guard(services.voice->settings_lock);
    return services.voice->settings;
  }
  std::optional<WakeRequest> wake_request() {
    std::lock_guard guard(services.voice->listen_lock);
    return services.voice->wake_request;
  }
  void add_voice_model() {
    std::filesystem::create_directories(services.models_path);
    for (const scan::ModelFile& file : scan::model_group("voice")->files)
      std::ofstream(services.models_path / std::string(file.name)) << "model";
  }
};

TEST_F(VoiceMethodsTest, PhrasesAreNormalisedAndCheckedInOrder) {
  Json reply = ok("setVoiceSettings", {{"phrases", {"  Hey   MORVEL ", "hey tamwy"}}, {"listen", true}});
  EXPECT_EQ(reply["saved"], true);
  EXPECT_EQ(reply["phrases"], (Json{"hey morvel", "hey tamwy"}));
  EXPECT_EQ(reply["listen"], true);
  EXPECT_EQ(stored("voice.phrases"), R"(["hey morvel","hey tamwy"])");
  EXPECT_EQ(stored("voice.listen"), "on");
  EXPECT_TRUE(live().listen);
  ASSERT_TRUE(wake_request());
  EXPECT_TRUE(wake_request()->listen);

  // A phrase of its own needs the wake helper's check; without the helper it
  // is refused and nothing after it is looked at or saved.
  reply = ok("setVoiceSettings", {{"phrases", {"hey morvel", "  Open   Sesame "}}, {"speak", true}});
  EXPECT_EQ(reply, (Json{{"phrase", "open sesame"}, {"reason", "helper"}, {"saved", false}}));
  EXPECT_FALSE(live().speak);
  EXPECT_EQ(stored("voice.speak"), "off");
}

TEST_F(VoiceMethodsTest, ListeningNeedsAPhrase) {
  EXPECT_EQ(error("setVoiceSettings", {{"phrases", Json::array()}}), "listening needs at least one phrase");
  EXPECT_FALSE(stored("voice.phrases"));
  EXPECT_EQ(live().phrases, (std::vector<std::string>{"hey morvel", "hey tamwy"}));
}

TEST_F(VoiceMethodsTest, WakeListeningRestartsOnlyWhenSomethingThatMattersChanged) {
  ok("setVoiceSettings", {{"speak", true}});  // listening stays off and the phrases are the same
  EXPECT_FALSE(wake_request());
  ok("setVoiceSettings", {{"phrases", {"hey tamwy"}}});
  ASSERT_TRUE(wake_request());
  EXPECT_FALSE(wake_request()->listen);
  EXPECT_EQ(wake_request()->phrases, std::vector<std::string>{"hey tamwy"});
}

// However often the settings change, the listener keeps what it was last
// asked, not a history of every request.
TEST_F(VoiceMethodsTest, TheWakeListenerKeepsOnlyTheLatestRequest) {
  const std::string long_phrase(200, 'a');
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> phrases(50, long_phrase);
    phrases.push_back("hey " + std::to_string(i));
    start_wake_listening(*services.voice, i % 2 == 0, std::move(phrases), {});
  }
  ASSERT_TRUE(wake_request());
  EXPECT_FALSE(wake_request()->listen);
  EXPECT_EQ(wake_request()->phrases.back(), "hey 299");
}

TEST_F(VoiceMethodsTest, AFailedSaveLeavesTheLiveSettings) {
  break_settings();
  EXPECT_EQ(error("setVoiceSettings", {{"listen", true}}), "disk is full");
  EXPECT_FALSE(live().listen);
  EXPECT_FALSE(wake_request());
}

TEST_F(VoiceMethodsTest, VoiceStartWithoutItsModelSaysWhatToFetch) {
  EXPECT_EQ(ok("voiceStart", {{"from", "box"}}),
            (Json{{"bytes", kVoiceGroupBytes}, {"reason", "model"}, {"started", false}}));
  add_voice_model();
  EXPECT_EQ(ok("voiceStart"), (Json{{"reason", "helper"}, {"started", false}}));
  EXPECT_EQ(ok("voiceStop"), (Json{{"stopping", false}}));
  EXPECT_EQ(ok("voiceCancel"), (Json{{"cancelling", false}}));
}

TEST_F(VoiceMethodsTest, SettingsAnswerNamesTheModelGroup) {
  Json answer = ok("voiceSettings");
  EXPECT_EQ(answer["models"]["voice"], (Json{{"bytes", kVoiceGroupBytes}, {"present", false}}));
  add_voice_model();
  EXPECT_EQ(ok("voiceSettings")["models"]["voice"], (Json{{"bytes", 0}, {"present", true}}));
}

TEST_F(VoiceMethodsTest, ForgettingAnEnrolment) {
  {
    std::lock_guard guard(services.voice->settings_lock);
    services.voice->settings.enrolment["hey morvel"] = Enrolled{{"hey", "morvel"}, {"hay morvel"}};
  }
  ok("voiceForget", {{"phrase", "nothing enrolled"}});
  EXPECT_FALSE(stored("voice.enrolment"));  // nothing to forget: nothing saved
  EXPECT_FALSE(wake_request());

  Json answer = ok("voiceForget", {{"phrase", " HEY  Morvel"}});
  EXPECT_EQ(answer["enrolled"], Json::array());
  EXPECT_EQ(stored("voice.enrolment"), "{}");
  EXPECT_TRUE(live().enrolment.empty());
  EXPECT_TRUE(wake_request());
}

TEST_F(VoiceMethodsTest, SoundChoiceIsStoredBeforeItIsUsed) {
  break_settings();
  EXPECT_EQ(error("setSound", {{"input", "USB Mic"}, {"output", ""}}), "disk is full");
  EXPECT_EQ(ok("sound")["chosenInput"], Json(nullptr));
  EXPECT_FALSE(live().input);
  EXPECT_TRUE(published().empty());

  ASSERT_TRUE(rw.exec("DROP TRIGGER no_insert; DROP TRIGGER no_update;"));
  Json status = ok("setSound", {{"input", "USB Mic"}});
  EXPECT_EQ(status["chosenInput"], "USB Mic");
  EXPECT_EQ(status["chosenOutput"], Json(nullptr));
  EXPECT_EQ(stored("voice.input"), "USB Mic");
  EXPECT_EQ(stored("voice.output"), "");
  EXPECT_EQ(live().input, "USB Mic");
  EXPECT_EQ(published(), std::vector<std::string>{proto::encode_message(proto::Message::event("sound", status))});
}

TEST_F(VoiceMethodsTest, HelpersThatAreMissing) {
  EXPECT_EQ(ok("checkPhrase", {{"phrase", "Open Sesame"}}), (Json{{"ok", false}, {"reason", "helper"}}));
  EXPECT_EQ(ok("voiceEnrol", {{"phrase", "open sesame"}}), (Json{{"reason", "voice-model"}, {"started", false}}));
  EXPECT_EQ(ok("voiceEnrolCancel"), (Json{{"cancelling", false}}));
  EXPECT_EQ(ok("voiceSpeak", {{"text", "hello"}}), (Json{{"speaking", false}}));
  EXPECT_EQ(ok("voiceSpeakStop"), (Json{{"stopped", true}}));
  EXPECT_EQ(ok("testMicrophone", {{"on", false}}), (Json{{"testing", false}}));
  EXPECT_FALSE(call("testMicrophone", {{"on", true}}));
  EXPECT_FALSE(call("testSpeaker"));
  EXPECT_EQ(error("unmuteMicrophone"), "the microphone stayed muted");
}

TEST_F(VoiceMethodsTest, StoredSettingsReadBack) {
  VoiceSettings s;
  s.listen = true;
  s.phrases = {"open sesame"};
  s.enrolment["open sesame"] = Enrolled{{"open", "sesame"}, {"opn sesame"}};
  s.output = "Speakers";
  ASSERT_TRUE(save_voice_settings(rw, s));
  auto back = std::optional(load_voice_settings(rw));
  EXPECT_TRUE(back->listen);
  EXPECT_FALSE(back->speak);
  EXPECT_EQ(back->phrases, s.phrases);
  EXPECT_EQ(back->enrolment.at("open sesame").spellings, std::vector<std::string>{"opn sesame"});
  EXPECT_FALSE(back->input);
  EXPECT_EQ(back->output, "Speakers");

  // Unreadable phrases fall back to the two built-in ones.
  ASSERT_TRUE(db::set_setting(rw, "voice.phrases", "[]"));
  EXPECT_EQ(load_voice_settings(rw).phrases, (std::vector<std::string>{"hey morvel", "hey tamwy"}));
}

TEST_F(VoiceMethodsTest, VoiceModelsArrivingListenWhenListeningIsOn) {
  struct Case {
    bool listen, running, force, listens;
  };
  for (const Case c : std::vector<Case>{{false, false, true, false},
                                        {true, false, false, true},
                                        {true, true, false, false},
                                        {true, true, true, true}}) {
    {
      std::lock_guard guard(services.voice->settings_lock);
      services.voice->settings.listen = c.listen;
    }
    {
      std::lock_guard guard(services.voice->listen_lock);
      services.voice->wake_running = c.running;
      services.voice->wake_request.reset();
    }
    listen_after_models(*services.voice, c.force);
    const std::optional<WakeRequest> request = wake_request();
    ASSERT_EQ(request.has_value(), c.listens) << c.listen << c.running << c.force;
    if (c.listens) {
      EXPECT_TRUE(request->listen);
      EXPECT_EQ(request->phrases, live().phrases);
    }
  }

  // The fetch that fetchModels starts is handed the same.
  auto fetched = std::make_shared<std::promise<void>>();  // the fetch thread is detached: it keeps its own
  std::future<void> done = fetched->get_future();
  services.models.model_group = [](std::string_view name,
                                   const std::filesystem::path&) -> std::optional<ModelGroupInfo> {
    return ModelGroupInfo{std::string(name), true, false, 10};
  };
  services.models.runtime_library_present = [] { return true; };
  services.models.fetch_models = [fetched](const ModelFetch& job) {
    if (job.listen_after_models) job.listen_after_models(true);
    fetched->set_value();
  };
  {
    std::lock_guard guard(services.voice->listen_lock);
    services.voice->wake_request.reset();
  }
  ok("fetchModels", {{"bundle", "voice"}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(wake_request().has_value());
}

}  // namespace
}  // namespace morvel::agent
