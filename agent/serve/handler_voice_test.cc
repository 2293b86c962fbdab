/*
 * Exercises the voice, sound and enrolment methods through the HandlerTest fixture. Each test
 * calls a method with ok or error and then checks several things: the reply, the stored setting
 * rows, the live VoiceSettings read under settings_lock, the "listening" and "sound" events that
 * were published, and how many times the wake helper was started. SetUp installs the wake model,
 * builds a VoiceControl and a SoundWatch, starts enrolments and resets the shared sound state, so
 * one test's device choices never reach the next. TearDown cancels any enrolment and stops wake
 * listening before the base fixture's own teardown runs. FakeWake plays the helper: it records
 * each run's arguments and input and replays the events a test gives it.
 */
#include <chrono>
#include <fstream>
#include <future>

#include "agent/serve/sync_callbacks.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/handler_fixture.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/sound.h"
#include "agent/voice/voice.h"
#include "core/testing/scoped_env.h"
#include "scan/models.h"

namespace morvel::agent {
namespace {

using proto::Json;

// Catalogue sizes: the transcription model and the voice-activity model;
// the keyword-spotter archive and the voice-activity model.
constexpr uint64_t kVoiceGroupBytes = 81'781'811 + 643'854;
// 17,626,723 + 643,854 = 18,270,577, which is the wakeBytes a client sees when neither model is
// present.
constexpr uint64_t kWakeGroupBytes = 17'626'723 + 643'854;
// The speech group's four catalogue entries, summed into the speechBytes expected from
// voiceSettings when the models directory is empty.
constexpr uint64_t kSpeechGroupBytes = 177'464'632 + 522'240 + 3'000'469 + 3'099'517;

class VoiceMethodsTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The wake model goes in before VoiceControl is built, so every test starts with that group
    // present and the voice group absent.
    testing::add_wake_model(services.models_path);
    services.voice = std::make_shared<VoiceControl>(services.out, services.models_path, VoiceSettings{},
                                                    dir.path() / "runtime");
    start_enrolments(services.voice, index_path(), services.write_gate);
    services.sound = std::make_shared<SoundWatch>(services.out, services.voice);
    // The sound listing has no inputs and no outputs, which is why unmuteMicrophone later reports
    // that no microphone is connected.
    set_fake_sound_text(R"({"inputs":[],"outputs":[]})");
    // sound_state() is shared, not owned by the fixture, so it is cleared under its own lock.
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    state.sound.reset();
    state.chosen_input.reset();
    state.chosen_output.reset();
  }
  void TearDown() override {
    cancel_enrolment(*services.voice);
    stop_wake_listening(*services.voice->listener);
    set_fake_sound_text(std::nullopt);
    HandlerTest::TearDown();
  }
  // Copies the settings under settings_lock so that each assertion reads one consistent snapshot.
  VoiceSettings live() {
    std::lock_guard guard(services.voice->settings_lock);
    return services.voice->settings;
  }
  // The data of the "listening" events published since the last look.
  std::vector<Json> listening() {
    std::vector<Json> found;
    for (const auto& line : published()) {
      Json message = Json::parse(line);
      if (message["event"] == "listening") found.push_back(message["data"]);
    }
    return found;
  }
  // Helper starts so far: each takes the next generation.
  uint64_t wake_starts() { return services.voice->listener->generations.load() - 1; }
  void add_voice_model() { testing::add_model_group(services.models_path, "voice"); }

  // Runs are numbered from 1 in start order: args(1) is the first listening run, and args(2) in
  // the first test is the phrase check.
  testing::FakeWake fake{dir.path() / "fake-wake"};
};

// The data of the "listening" event that is published when listening restarts while the settings
// say it is off.
const Json kOff = {{"on", false}, {"state", "off"}};

TEST_F(VoiceMethodsTest, PhrasesAreNormalisedAndCheckedInOrder) {
  // Normalising trims, collapses inner spaces and lowercases: "  Hey   MORVEL " becomes "hey
  // morvel". Built-in phrases start listening without a check run.
  Json reply = ok("setVoiceSettings", {{"phrases", {"  Hey   MORVEL ", "hey tamwy"}}, {"listen", true}});
  EXPECT_EQ(reply["saved"], true);
  EXPECT_EQ(reply["phrases"], (Json{"hey morvel", "hey tamwy"}));
  EXPECT_EQ(reply["listen"], true);
  EXPECT_EQ(reply["listening"], true);
  EXPECT_EQ(stored("voice.phrases"), R"(["hey morvel","hey tamwy"])");
  EXPECT_EQ(stored("voice.listen"), "on");
  EXPECT_TRUE(live().listen);
  ASSERT_TRUE(fake.wait_started(1));
  EXPECT_EQ(fake.args(1), (std::vector<std::string>{"--models", services.models_path.string(), "--phrase",
                                                    "hey morvel", "--phrase", "hey tamwy"}));

  // A phrase of its own needs the wake helper's check; a refusal stops the
  // list there and nothing is saved.
  reply = ok("setVoiceSettings", {{"phrases", {"hey morvel", "  Open   Sesame "}}, {"speak", true}});
  // The reply names the first refused phrase; "hey morvel" before it needed no check.
  EXPECT_EQ(reply, (Json{{"phrase", "open sesame"}, {"reason", "helper"}, {"saved", false}}))
      << "the stand-in prints no answer to a check";
  EXPECT_EQ(fake.args(2), (std::vector<std::string>{"--models", services.models_path.string(), "--check",
                                                    "open sesame"}));
  // speak was in the same request, yet neither the live nor the stored value changed: a refused
  // phrase refuses the whole request.
  EXPECT_FALSE(live().speak);
  EXPECT_EQ(stored("voice.speak"), "off");

  // An accepted phrase is taken as the helper wrote it.
  fake.events("listen", {R"({"event":"checked","ok":true,"phrase":"open sesame!","pieces":["▁open"]})"});
  // The scripted "checked" answer turns "Open Sesame" into "open sesame!", and that spelling is
  // what gets stored.
  reply = ok("setVoiceSettings", {{"phrases", {"Open Sesame"}}});
  EXPECT_EQ(reply["phrases"], Json{"open sesame!"});
  EXPECT_EQ(stored("voice.phrases"), R"(["open sesame!"])");
}

TEST_F(VoiceMethodsTest, ListeningNeedsAPhrase) {
  // The empty list is refused before anything is written, and the live phrases stay the two
  // defaults.
  EXPECT_EQ(error("setVoiceSettings", {{"phrases", Json::array()}}), "listening needs at least one phrase");
  EXPECT_FALSE(stored("voice.phrases"));
  EXPECT_EQ(live().phrases, (std::vector<std::string>{"hey morvel", "hey tamwy"}));
}

TEST_F(VoiceMethodsTest, WakeListeningRestartsOnlyWhenSomethingThatMattersChanged) {
  ok("setVoiceSettings", {{"speak", true}});  // listening stays off and the phrases are the same
  EXPECT_TRUE(listening().empty());
  // A change of phrases restarts listening even while it is off, so one kOff event appears.
  ok("setVoiceSettings", {{"phrases", {"hey tamwy"}}});
  EXPECT_EQ(listening(), std::vector<Json>{kOff});

  ok("setVoiceSettings", {{"listen", true}});
  EXPECT_EQ(wake_starts(), 1u);
  ASSERT_TRUE(fake.wait_started(1));
  EXPECT_EQ(fake.args(1).back(), "hey tamwy");
  ok("setVoiceSettings", {{"speak", false}});
  // Only the speak flag changed, so the running helper is kept.
  EXPECT_EQ(wake_starts(), 1u) << "a helper already listens for these phrases";

  fake.kill(1);  // a crashed helper is started again by the next change
  ASSERT_TRUE(fake.wait_reaped(1));
  // The change comes after the reap, so the listener has no live helper and starts a second one.
  ok("setVoiceSettings", {{"speak", true}});
  EXPECT_EQ(wake_starts(), 2u);
}

TEST_F(VoiceMethodsTest, AFailedSaveLeavesTheLiveSettings) {
  // From here on every settings write fails with "disk is full".
  break_settings();
  EXPECT_EQ(error("setVoiceSettings", {{"listen", true}}), "disk is full");
  // The save comes before the live change, so a failed save leaves listen, the events and the
  // start count untouched.
  EXPECT_FALSE(live().listen);
  EXPECT_TRUE(listening().empty());
  EXPECT_EQ(wake_starts(), 0u);
}

TEST_F(VoiceMethodsTest, VoiceStartWithoutItsModelSaysWhatToFetch) {
  // Without the models directory the reply gives the bytes still to fetch: 81,781,811 + 643,854 =
  // 82,425,665.
  std::filesystem::remove_all(services.models_path);
  EXPECT_EQ(ok("voiceStart", {{"from", "box"}}),
            (Json{{"bytes", kVoiceGroupBytes}, {"reason", "model"}, {"started", false}}));
  add_voice_model();
  // The model is present now, but no helper can run, so the reason becomes "helper".
  EXPECT_EQ(ok("voiceStart"), (Json{{"reason", "helper"}, {"started", false}}));
  // With nothing running, stop and cancel both answer false rather than failing.
  EXPECT_EQ(ok("voiceStop"), (Json{{"stopping", false}}));
  EXPECT_EQ(ok("voiceCancel"), (Json{{"cancelling", false}}));
}

TEST_F(VoiceMethodsTest, SettingsAnswerSaysWhichModelGroupsArePresent) {
  std::filesystem::remove_all(services.models_path);
  // The keys come out alphabetically, and each group reports its full sum because no model is
  // present.
  EXPECT_EQ(proto::json_text(ok("voiceSettings")),
            R"({"enrolled":[],"listen":false,"listening":false,"phrases":["hey morvel","hey tamwy"],"speak":false,)"
            R"("speechBytes":)" + std::to_string(kSpeechGroupBytes) + R"(,"speechModel":false,)"
            R"("voiceBytes":)" + std::to_string(kVoiceGroupBytes) + R"(,"voiceModel":false,)"
            R"("wakeBytes":)" + std::to_string(kWakeGroupBytes) + R"(,"wakeModel":false})");

  // The voice-activity model is shared by two groups: once there, neither
  // counts it as missing.
  testing::add_wake_model(services.models_path);
  Json answer = ok("voiceSettings");
  EXPECT_EQ(answer["wakeModel"], true);
  EXPECT_EQ(answer["wakeBytes"], 0);
  EXPECT_EQ(answer["voiceModel"], false);
  // The shared 643,854-byte model now counts as present, so the voice group is short only its
  // transcription model: 82,425,665 − 643,854.
  EXPECT_EQ(answer["voiceBytes"], 81'781'811);
  {
    std::lock_guard guard(services.voice->settings_lock);
    services.voice->settings.listen = true;
    services.voice->settings.enrolment["hey tamwy"] = Enrolled{{"hey"}, {}};
  }
  // The settings were changed directly, so nothing restarted listening; the forced call starts it
  // and the answer shows listening true.
  listen_after_models(*services.voice, true);
  answer = ok("voiceSettings");
  EXPECT_EQ(answer["enrolled"], Json{"hey tamwy"});
  EXPECT_EQ(answer["listening"], true);
}

TEST_F(VoiceMethodsTest, ForgettingAnEnrolment) {
  {
    std::lock_guard guard(services.voice->settings_lock);
    services.voice->settings.enrolment["hey morvel"] = Enrolled{{"hey", "morvel"}, {"hay morvel"}};
  }
  // No enrolment has this phrase, so nothing is stored and no listening event is published.
  ok("voiceForget", {{"phrase", "nothing enrolled"}});
  EXPECT_FALSE(stored("voice.enrolment"));  // nothing to forget: nothing saved
  EXPECT_TRUE(listening().empty());

  // The phrase is normalised to "hey morvel" before the lookup, so the mixed case and spacing
  // still match.
  Json answer = ok("voiceForget", {{"phrase", " HEY  Morvel"}});
  EXPECT_EQ(answer["enrolled"], Json::array());
  EXPECT_EQ(stored("voice.enrolment"), "{}");
  EXPECT_TRUE(live().enrolment.empty());
  EXPECT_EQ(listening(), std::vector<Json>{kOff}) << "listening restarted, and off as the settings say";
}

TEST_F(VoiceMethodsTest, SoundChoiceIsStoredBeforeItIsUsed) {
  // Both choices are stored, and the published "sound" event carries exactly the reply.
  Json status = ok("setSound", {{"input", "usb"}, {"output", "phones"}});
  EXPECT_EQ(status["chosenInput"], "usb");
  EXPECT_EQ(stored("voice.input"), "usb");
  EXPECT_EQ(stored("voice.output"), "phones");
  EXPECT_EQ(published(), std::vector<std::string>{proto::encode_message(proto::Message::event("sound", status))});

  // A failed save changes and tells nothing: the old choice stays in use.
  ok("setVoiceSettings", {{"listen", true}});
  // The helper runs from here, so a restart would show up as a second start.
  ASSERT_TRUE(fake.wait_started(1));
  break_settings();
  // An empty output would clear that choice, but the failed save means neither change happens.
  EXPECT_EQ(error("setSound", {{"input", "desk"}, {"output", ""}}), "disk is full");
  EXPECT_EQ(ok("sound")["chosenInput"], "usb");
  EXPECT_EQ(ok("sound")["chosenOutput"], "phones");
  EXPECT_EQ(live().input, "usb");
  EXPECT_EQ(live().output, "phones");
  // published() also drains the queue, so an empty result proves this failure sent no event.
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(wake_starts(), 1u) << "listening was not restarted";
}

TEST_F(VoiceMethodsTest, SoundChoiceNotGivenIsKeptAndAnEmptyOneCleared) {
  ok("setSound", {{"input", "usb"}, {"output", "phones"}});
  ok("setVoiceSettings", {{"listen", true}});
  published();
  // Starts are counted from here, after the setup calls above.
  uint64_t starts = wake_starts();
  struct Case {
    Json params;
    Json input, output;  // the choices afterwards, null for none
  };
  // The cases run in order, each on top of the last: an empty object keeps both choices, null
  // keeps that choice, and an empty string clears it.
  const Case cases[] = {
      {Json::object(), "usb", "phones"},
      {{{"input", nullptr}, {"output", "speakers"}}, "usb", "speakers"},
      {{{"input", ""}}, nullptr, "speakers"},
  };
  for (const auto& c : cases) {
    Json status = ok("setSound", c.params);
    EXPECT_EQ(status["chosenInput"], c.input) << c.params;
    EXPECT_EQ(status["chosenOutput"], c.output) << c.params;
    // A cleared choice is stored as an empty string and reported as null.
    EXPECT_EQ(stored("voice.input"), c.input.is_null() ? "" : c.input.get<std::string>()) << c.params;
    EXPECT_EQ(stored("voice.output"), c.output.is_null() ? "" : c.output.get<std::string>()) << c.params;
    EXPECT_EQ(published(), std::vector<std::string>{proto::encode_message(proto::Message::event("sound", status))});
    // Listening starts again on the microphone now in use.
    EXPECT_EQ(wake_starts(), ++starts) << c.params;
    // Every setSound restarts listening, even the first case, which changes nothing.
    EXPECT_TRUE(is_wake_listening(*services.voice->listener)) << c.params;
  }
}

TEST_F(VoiceMethodsTest, HelpersThatAreMissing) {
  // MORVEL_WAKE is empty only for this test, so the wake helper cannot be found.
  morvel::testing::ScopedEnv no_wake("MORVEL_WAKE", "");
  EXPECT_EQ(ok("checkPhrase", {{"phrase", "Open Sesame"}}), (Json{{"ok", false}, {"reason", "helper"}}));
  // Enrolment checks the voice model before the helper, so the model reason comes first.
  EXPECT_EQ(ok("voiceEnrol", {{"phrase", "open sesame"}}), (Json{{"reason", "voice-model"}, {"started", false}}));
  add_voice_model();
  EXPECT_EQ(ok("voiceEnrol", {{"phrase", "open sesame"}}), (Json{{"reason", "helper"}, {"started", false}}));
  EXPECT_EQ(ok("voiceEnrolCancel"), (Json{{"cancelling", false}}));
  EXPECT_EQ(ok("voiceSpeak", {{"text", "hello"}}), (Json{{"speaking", false}}));
  // Stopping speech reports stopped true even when nothing was speaking.
  EXPECT_EQ(ok("voiceSpeakStop"), (Json{{"stopped", true}}));
  EXPECT_EQ(ok("testMicrophone", {{"on", false}}), (Json{{"testing", false}}));
  // call returns nothing when the method fails; starting a microphone test or a speaker test fails
  // without the helpers.
  EXPECT_FALSE(call("testMicrophone", {{"on", true}}));
  EXPECT_FALSE(call("testSpeaker"));
  // The sound listing from SetUp has no inputs.
  EXPECT_EQ(error("unmuteMicrophone"), "no microphone is connected");
}

TEST_F(VoiceMethodsTest, EnrolmentThroughTheMethods) {
  add_voice_model();
  // The enrol run reports one try, so the enrolment is still running for the calls below.
  fake.events("enrol", {R"({"event":"enrolling","try":1})"});
  EXPECT_EQ(ok("voiceEnrol", {{"phrase", "  Open  SESAME "}}), (Json{{"started", true}}));
  // While one enrolment runs, another is refused as busy.
  EXPECT_EQ(ok("voiceEnrol", {{"phrase", "hey tamwy"}}), (Json{{"reason", "busy"}, {"started", false}}));
  ASSERT_TRUE(fake.wait_started(1));
  EXPECT_EQ(fake.args(1).back(), "open sesame");
  EXPECT_EQ(ok("voiceEnrolCancel"), (Json{{"cancelling", true}}));
  EXPECT_EQ(ok("voiceEnrolCancel"), (Json{{"cancelling", false}}));
  // Cancelling writes "stop" to the first run's input and then closes it; the fake records the
  // close as EOF.
  EXPECT_EQ(fake.wait_input(1, 2), (std::vector<std::string>{"stop", "EOF"}));
}

// Sync stores the phrases and speaking another computer chose, then hands
// them to the shared settings. A save made in between writes only what it
// changed, so what arrived stays in the index (and is not sent back as a
// change made here) and reaches the shared settings.
TEST_F(VoiceMethodsTest, ASaveBetweenSyncStoringSettingsAndTakingThemKeepsWhatArrived) {
  // Each method changes only its own row, and that row's expected new value is given.
  const struct {
    const char* method;
    Json params;
    const char* key;  // the row the method changes, and its new value
    const char* value;
  } cases[] = {
      {"setVoiceSettings", {{"speak", true}}, "voice.speak", "on"},
      {"setSound", {{"input", "usb"}}, "voice.input", "usb"},
      {"voiceForget", {{"phrase", "hey morvel"}}, "voice.enrolment", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Live and stored settings start out the same, with one enrolment for voiceForget to remove.
    VoiceSettings here;
    here.enrolment["hey morvel"] = Enrolled{{"hey", "morvel"}, {}};
    {
      std::lock_guard guard(services.voice->settings_lock);
      services.voice->settings = here;
    }
    ASSERT_TRUE(save_voice_settings(rw, here));
    // Written straight to the row, as sync would, without touching the live settings.
    ASSERT_TRUE(db::set_setting(rw, "voice.phrases", R"(["hello photos"])"));  // sync's commit

    ok(c.method, c.params);
    EXPECT_EQ(stored("voice.phrases"), R"(["hello photos"])");
    EXPECT_EQ(stored(c.key), c.value);
    // Handing over the changed key copies the row into the live settings; the index and the live
    // settings then agree.
    apply_synced_settings({nullptr, index_path(), services.voice}, {"voice.phrases"});
    EXPECT_EQ(live().phrases, std::vector<std::string>{"hello photos"});
    EXPECT_EQ(load_voice_settings(rw), live());
  }
}

TEST_F(VoiceMethodsTest, StoredSettingsReadBack) {
  VoiceSettings s;
  s.listen = true;
  s.phrases = {"open sesame"};
  s.enrolment["open sesame"] = Enrolled{{"open", "sesame"}, {"opn sesame"}};
  s.output = "Speakers";
  ASSERT_TRUE(save_voice_settings(rw, s));
  // Unset fields read back as defaults: speak false and no input.
  auto back = std::optional(load_voice_settings(rw));
  EXPECT_TRUE(back->listen);
  EXPECT_FALSE(back->speak);
  EXPECT_EQ(back->phrases, s.phrases);
  EXPECT_EQ(back->enrolment.at("open sesame").spellings, std::vector<std::string>{"opn sesame"});
  EXPECT_FALSE(back->input);
  EXPECT_EQ(back->output, "Speakers");

  // Unreadable phrases fall back to the two built-in ones.
  ASSERT_TRUE(db::set_setting(rw, "voice.phrases", "[]"));
  // An empty list counts as unreadable.
  EXPECT_EQ(load_voice_settings(rw).phrases, (std::vector<std::string>{"hey morvel", "hey tamwy"}));
}

TEST_F(VoiceMethodsTest, VoiceModelsArrivingListenWhenListeningIsOn) {
  struct Case {
    bool listen, running, force, listens;
  };
  // The fields are listen, helper already running, force, and whether a start is expected. With
  // listening off nothing starts even when forced; a running helper restarts only when forced.
  for (const Case c : std::vector<Case>{{false, false, true, false},
                                        {true, false, false, true},
                                        {true, true, false, false},
                                        {true, true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.listen << c.running << c.force);
    {
      std::lock_guard guard(services.voice->settings_lock);
      services.voice->settings.listen = c.listen;
    }
    // Listening is left running exactly when c.running is true, as the next assertion checks.
    start_wake_listening(*services.voice, c.running, live().phrases, {});
    ASSERT_EQ(is_wake_listening(*services.voice), c.running);
    const uint64_t before = wake_starts();
    listen_after_models(*services.voice, c.force);
    EXPECT_EQ(wake_starts(), before + (c.listens ? 1 : 0));
    // Listening continues either because this call started it or because it was running already.
    EXPECT_EQ(is_wake_listening(*services.voice), c.listens || c.running);
  }

  // The fetch that fetchModels starts is handed the same.
  auto fetched = std::make_shared<std::promise<void>>();  // the fetch thread is detached: it keeps its own
  std::future<void> done = fetched->get_future();
  services.models.model_group = [](std::string_view name,
                                   const std::filesystem::path&) -> std::optional<ModelGroupInfo> {
    return ModelGroupInfo{std::string(name), true, false, 10};
  };
  services.models.runtime_library_present = [] { return true; };
  // The fetch calls the job's callback with true and then releases the promise, so the wait below
  // has something to wait on.
  services.models.fetch_models = [fetched](const ModelFetch& job) {
    if (job.listen_after_models) job.listen_after_models(true);
    fetched->set_value();
  };
  const uint64_t before = wake_starts();
  ok("fetchModels", {{"bundle", "voice"}});
  // The fetch runs on its own thread, so the test waits up to 30 seconds for it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // listen is still on from the last case, so the forced callback starts exactly one helper.
  EXPECT_EQ(wake_starts(), before + 1);
}

}  // namespace
}  // namespace morvel::agent
