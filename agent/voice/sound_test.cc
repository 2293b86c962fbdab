// The sound state kept current: the status clients see, what a refresh
// tells apart, when a change is published and listening restarts, choosing
// and unmuting; on the in-process fake picture, and against a real sound
// server where the server's own behaviour matters.
#include "agent/voice/sound.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_models.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

namespace morvel::agent {
namespace {

using platform::sound::Device;
using platform::sound::Sound;
using proto::Json;

// Each id appears both muted and unmuted, so a picture can change a device's mute without changing
// which device is in use.
const Device kDesk{"desk", "Desk Mic", false};
const Device kDeskMuted{"desk", "Desk Mic", true};
const Device kUsb{"usb", "USB Mic", false};
const Device kUsbMuted{"usb", "USB Mic", true};
const Device kSpeakers{"speakers", "Speakers", false};
const Device kPhones{"phones", "Headphones", false};

// The client form {id, name}, built the same way as sound_device_json builds it, for writing
// expected statuses.
Json device(const Device& d) { return Json{{"id", d.id}, {"name", d.name}}; }

// One event as published: its name and data.
struct Published {
  std::string event;
  Json data;
};

// Each test starts with an unknown stored picture, no choices, an empty fake picture and a new
// VoiceControl and SoundWatch that share one output channel, so everything published can be read
// from out_.
class SoundStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sound state is shared by the whole process, so pictures and choices from earlier tests
    // must be cleared.
    set_state(std::nullopt, std::nullopt, std::nullopt);
    set_fake(Sound{});
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out_ = std::move(rx);
    testing::add_wake_model(wake_dir_.path() / "models");
    voice_ = std::make_shared<VoiceControl>(tx, wake_dir_.path() / "models", VoiceSettings{},
                                            wake_dir_.path() / "runtime");
    watch_ = std::make_shared<SoundWatch>(tx, voice_);
  }
  // Stops any wake helper a test started and clears the fake so that later tests do not inherit
  // it.
  void TearDown() override {
    stop_wake_listening(*voice_->listener);
    set_fake_sound_text(std::nullopt);
  }

  // None becomes a text that is not JSON, which read_sound_devices reports as unknown; a set fake
  // always hides the server, so unknown here never means asking it.
  static void set_fake(const std::optional<Sound>& sound) {
    set_fake_sound_text(sound ? sound_json(*sound) : "not a picture");
  }
  static void set_state(std::optional<Sound> sound, std::optional<std::string> input,
                        std::optional<std::string> output) {
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    state.sound = std::move(sound);
    state.chosen_input = std::move(input);
    state.chosen_output = std::move(output);
  }
  static std::optional<Sound> stored() {
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    return state.sound;
  }
  // Sets the listen setting, then either stops any wake helper or starts one and waits until it
  // runs.
  void listen(bool on, bool helper_running) {
    {
      std::lock_guard guard(voice_->settings_lock);
      voice_->settings.listen = on;
    }
    // A stand-in wake helper really runs, or none does.
    if (!helper_running) return stop_wake_listening(*voice_->listener);
    // Waits for the run after those already counted, so an earlier start cannot satisfy the wait.
    const int run = fake_wake_.runs() + 1;
    start_wake_listening(voice_->listener, true, {"hey morvel"}, {});
    ASSERT_TRUE(fake_wake_.wait_started(run));
  }
  // Drains the channel without blocking; each line is JSON with "event" and "data".
  std::vector<Published> published() {
    std::vector<Published> found;
    while (auto line = out_.try_recv()) {
      Json j = Json::parse(line->text);
      found.push_back({j["event"].get<std::string>(), j["data"]});
    }
    return found;
  }
  // Restarts are counted from the log, so the tests compare the count before and after a step.
  size_t restarts() const { return log_.with_message("listening for the wake phrase again").size(); }

  morvel::testing::TempDir wake_dir_;
  testing::FakeWake fake_wake_{wake_dir_.path() / "fake-wake"};
  // Captures only the records of the sound target.
  testing::LogCapture log_{"morvel_agent::sound"};
  proto::OutputReceiver out_;
  std::shared_ptr<VoiceControl> voice_;
  std::shared_ptr<SoundWatch> watch_;
};

TEST_F(SoundStateTest, StatusShowsTheMicrophoneThatWillBeHeard) {
  struct Case {
    const char* name;
    std::optional<Sound> sound;
    std::optional<std::string> chosen_input, chosen_output;
    Json expected;
    std::vector<std::pair<std::string, std::string>> helper_env;  // for a helper that records and plays
  };
  // The defaults are desk and phones; a case chooses a device only where it says so.
  const Sound two{{kUsb, kDesk}, {kSpeakers, kPhones}, "desk", "phones"};
  // The first case keeps the chosen id while it is unplugged and the default is heard. The third
  // has the default input muted, so the state is muted. Known with no inputs is absent. Unknown
  // keeps the choices but lists nothing.
  const Case cases[] = {
      {"chosen input unplugged: the default is heard, and no device is passed",
       two, "gone", std::nullopt,
       {{"chosenInput", "gone"}, {"chosenOutput", nullptr}, {"input", device(kDesk)},
        {"inputs", {device(kUsb), device(kDesk)}}, {"output", device(kPhones)},
        {"outputs", {device(kSpeakers), device(kPhones)}}, {"state", "ready"}},
       {}},
      {"chosen devices connected", two, "usb", "speakers",
       {{"chosenInput", "usb"}, {"chosenOutput", "speakers"}, {"input", device(kUsb)},
        {"inputs", {device(kUsb), device(kDesk)}}, {"output", device(kSpeakers)},
        {"outputs", {device(kSpeakers), device(kPhones)}}, {"state", "ready"}},
       {{"MORVEL_INPUT", "USB Mic"}, {"MORVEL_OUTPUT", "Speakers"}}},
      {"the microphone in use is muted", Sound{{kUsbMuted, kDesk}, {}, "usb", std::nullopt}, std::nullopt,
       std::nullopt,
       {{"chosenInput", nullptr}, {"chosenOutput", nullptr}, {"input", device(kUsb)},
        {"inputs", {device(kUsb), device(kDesk)}}, {"output", nullptr}, {"outputs", Json::array()},
        {"state", "muted"}},
       {}},
      {"known, with no inputs", Sound{{}, {kSpeakers}, std::nullopt, std::nullopt}, "usb", std::nullopt,
       {{"chosenInput", "usb"}, {"chosenOutput", nullptr}, {"input", nullptr}, {"inputs", Json::array()},
        {"output", device(kSpeakers)}, {"outputs", {device(kSpeakers)}}, {"state", "absent"}},
       {}},
      {"unknown: the choices are still shown", std::nullopt, "usb", "speakers",
       {{"chosenInput", "usb"}, {"chosenOutput", "speakers"}, {"input", nullptr}, {"inputs", Json::array()},
        {"output", nullptr}, {"outputs", Json::array()}, {"state", "unknown"}},
       {}},
  };
  set_fake_sound_text(std::nullopt);  // the device variables alone
  for (const auto& c : cases) {
    set_state(c.sound, c.chosen_input, c.chosen_output);
    Json status = sound_status();
    // Besides the whole status, the dump must start with "{" at offset 0 and chosenInput right
    // after it at offset 1.
    EXPECT_EQ(status, c.expected) << c.name;
    // Clients read the keys in byte order.
    EXPECT_EQ(status.dump().find("\"chosenInput\""), 1u) << c.name;
    SpawnOptions command;
    // Both devices are asked for, so helper_env shows which choices count as connected.
    pass_sound_devices(command, true, true);
    EXPECT_EQ(command.set_env, c.helper_env) << c.name;
  }
}

TEST_F(SoundStateTest, RefreshTellsChangedBackAndMovedApart) {
  struct Case {
    const char* name;
    std::optional<Sound> before, after;
    std::optional<std::string> chosen;
    bool changed, back, moved;
  };
  const Sound usb_only{{kUsb}, {}, "usb", std::nullopt};
  const Sound usb_muted{{kUsbMuted}, {}, "usb", std::nullopt};
  // Traces: after an unknown picture, the first picture is only changed, since back needs two
  // known pictures. Plugging desk as the new default while usb was muted is back and moved.
  // Choosing desk while only usb was listed puts desk in use once it appears, which is moved but
  // not back because usb was already usable. A muted desk that is not in use changes nothing but
  // the picture.
  const Case cases[] = {
      {"nothing changed", usb_only, usb_only, std::nullopt, false, false, false},
      {"the first picture", std::nullopt, usb_only, std::nullopt, true, false, false},
      {"unmuted in place", usb_muted, usb_only, std::nullopt, true, true, false},
      {"muted in place", usb_only, usb_muted, std::nullopt, true, false, false},
      {"plugged while the only input was muted, made default", usb_muted,
       Sound{{kUsbMuted, kDesk}, {}, "desk", std::nullopt}, std::nullopt, true, true, true},
      {"the first microphone of all", Sound{}, usb_only, std::nullopt, true, true, true},
      {"the microphone went", usb_only, Sound{}, std::nullopt, true, false, true},
      {"the picture became unknown", usb_only, std::nullopt, std::nullopt, true, false, true},
      {"the chosen one plugged, the default was fine", usb_only, Sound{{kUsb, kDesk}, {}, "usb", std::nullopt},
       "desk", true, false, true},
      {"an input that is not in use", usb_only, Sound{{kUsb, kDeskMuted}, {}, "usb", std::nullopt}, std::nullopt,
       true, false, false},
      {"only an output", usb_only, Sound{{kUsb}, {kSpeakers}, "usb", std::nullopt}, std::nullopt, true, false,
       false},
  };
  for (const auto& c : cases) {
    // The stored picture stands for the last poll, and the fake stands for the devices now.
    set_state(c.before, c.chosen, std::nullopt);
    set_fake(c.after);
    SoundChange change = refresh_sound_devices();
    EXPECT_EQ(change.changed, c.changed) << c.name;
    EXPECT_EQ(change.back, c.back) << c.name;
    EXPECT_EQ(change.moved, c.moved) << c.name;
    // The refresh always stores what it read, unknown included.
    EXPECT_EQ(stored(), c.after) << c.name;
  }
}

// Each change is published once. Listening restarts only when it is on and the microphone either
// moved, or came back while no helper ran.
TEST_F(SoundStateTest, AChangeIsPublishedAndListeningFollowsTheMicrophone) {
  struct Case {
    const char* name;
    Sound before, after;
    bool listen, helper_running;
    size_t restarts;
  };
  const Sound muted{{kUsbMuted}, {}, "usb", std::nullopt};
  const Sound live{{kUsb}, {}, "usb", std::nullopt};
  const Case cases[] = {
      {"back while a wake helper runs: it keeps running", muted, live, true, true, 0},
      {"back with no wake helper: listening starts", muted, live, true, false, 1},
      {"moved: listening starts again even with a helper", live, Sound{{kUsb, kDesk}, {}, "desk", std::nullopt},
       true, true, 1},
      {"listening off", muted, live, false, false, 0},
      {"only an output was added", live, Sound{{kUsb}, {kSpeakers}, "usb", std::nullopt}, true, false, 0},
  };
  for (const auto& c : cases) {
    // Every case sets the stored picture and the listen state again, so nothing carries over from
    // the case before.
    set_state(c.before, std::nullopt, std::nullopt);
    set_fake(c.after);
    listen(c.listen, c.helper_running);
    size_t restarts_before = restarts();
    check_sound_devices(*watch_);
    auto events = published();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].event, "sound") << c.name;
    // The event's data is exactly what sound_status reports after the refresh.
    EXPECT_EQ(events[0].data, sound_status()) << c.name;
    EXPECT_EQ(restarts() - restarts_before, c.restarts) << c.name;

    check_sound_devices(*watch_);  // the next poll has nothing new
    EXPECT_TRUE(published().empty()) << c.name;
  }
  // The last entry comes from the final case, where the unmuted usb is the input in use.
  auto changed = log_.with_message("the sound devices changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().field("microphone"), "ready");
  EXPECT_EQ(changed.back().field("input"), "true");
}

TEST_F(SoundStateTest, ChoosingKeepsWhatIsNotNamedAndClearsAnEmptyName) {
  // The chosen usb and phones are both connected and the defaults differ from them, so clearing a
  // choice visibly switches to the default.
  set_state(Sound{{kUsb, kDesk}, {kSpeakers, kPhones}, "desk", "speakers"}, "usb", "phones");
  {
    std::lock_guard guard(voice_->settings_lock);
    voice_->settings.input = "usb";
    voice_->settings.output = "phones";
  }
  // Listening is on and a helper runs, so each counted restart replaces a running helper.
  listen(true, true);
  struct Case {
    std::optional<std::string> input, output;
    Json chosen_input, chosen_output;
  };
  // The cases run in order on one state: none keeps both choices, an output choice replaces
  // phones, an empty input clears usb to null, and desk with an empty output sets one and clears
  // the other.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "usb", "phones"},
      {std::nullopt, "speakers", "usb", "speakers"},
      {"", std::nullopt, nullptr, "speakers"},
      {"desk", "", "desk", nullptr},
  };
  for (const auto& c : cases) {
    size_t restarts_before = restarts();
    Json status = choose_sound_devices(*watch_, c.input, c.output);
    EXPECT_EQ(status["chosenInput"], c.chosen_input);
    EXPECT_EQ(status["chosenOutput"], c.chosen_output);
    auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, status);
    // Listening restarts on every choice, whichever device it named.
    EXPECT_EQ(restarts() - restarts_before, 1u);
    // The shared settings follow each choice, null where a choice was cleared.
    std::lock_guard guard(voice_->settings_lock);
    EXPECT_EQ(voice_->settings.input ? Json(*voice_->settings.input) : Json(nullptr), c.chosen_input);
    EXPECT_EQ(voice_->settings.output ? Json(*voice_->settings.output) : Json(nullptr), c.chosen_output);
  }
}

// usb is muted and is the default, so it is the microphone in use and the one unmuted; desk stays
// as it was.
TEST_F(SoundStateTest, UnmutingTheFakeMicrophoneRewritesThePicture) {
  const Sound muted{{kDesk, kUsbMuted}, {kSpeakers}, "usb", std::nullopt};
  set_fake(muted);
  set_state(muted, std::nullopt, std::nullopt);
  // Listening is on but no helper runs, so the microphone coming back starts listening.
  listen(true, false);

  auto reply = unmute_microphone(*watch_);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["state"], "ready");
  Sound unmuted = muted;
  unmuted.inputs[1].muted = false;
  // The fake text is rewritten in the writer's form, with only the usb input changed.
  EXPECT_EQ(fake_sound_text(), sound_json(unmuted));
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "sound");
  EXPECT_EQ(events[0].data, *reply);
  EXPECT_EQ(restarts(), 1u) << "the microphone came back while nothing listened";
  EXPECT_EQ(log_.with_message("the microphone was unmuted").size(), 1u);

  // The unmute already stored the new picture, so the next poll finds nothing new.
  check_sound_devices(*watch_);
  EXPECT_TRUE(published().empty());
}

TEST_F(SoundStateTest, UnmutingWhatCannotBeUnmuted) {
  struct Case {
    const char* name;
    std::optional<Sound> stored, fake;
    const char* error;
  };
  const Sound usb_muted{{kUsbMuted}, {}, "usb", std::nullopt};
  // With an unknown picture or no inputs there is nothing to unmute. A stored usb that is missing
  // from the current fake gives no such microphone. An unreadable fake passes edit_fake_sound's
  // own error through.
  const Case cases[] = {
      {"unknown", std::nullopt, std::nullopt, "no microphone is connected"},
      {"no inputs", Sound{{}, {kSpeakers}, std::nullopt, std::nullopt}, Sound{}, "no microphone is connected"},
      {"gone from the fake since the last poll", usb_muted, Sound{{kDeskMuted}, {}, "desk", std::nullopt},
       "no such microphone"},
      {"the fake became unreadable since the last poll", usb_muted, std::nullopt,
       "MORVEL_FAKE_SOUND does not hold a picture of the sound devices"},
  };
  for (const auto& c : cases) {
    set_state(c.stored, std::nullopt, std::nullopt);
    set_fake(c.fake);
    // Saved so each case can check that a failure leaves the fake text as it was.
    std::optional<std::string> text_before = fake_sound_text();
    auto reply = unmute_microphone(*watch_);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().text(), c.error) << c.name;
    EXPECT_EQ(fake_sound_text(), text_before) << c.name;
    // A failed unmute publishes nothing.
    EXPECT_TRUE(published().empty()) << c.name;
  }
}

TEST_F(SoundStateTest, TheWatchStartsSilentlyThenPublishesChanges) {
  {
    std::lock_guard guard(voice_->settings_lock);
    // The choice is made in the settings before the watch starts.
    voice_->settings.input = "usb";
  }
  set_fake(Sound{{kUsbMuted}, {}, "usb", std::nullopt});
  // With a 20 ms period, start_sound_watch copies the choice from the settings into the state and
  // reads the devices once without publishing.
  auto watch = start_sound_watch(watch_->events, voice_, std::chrono::milliseconds(20));
  // The start-up read already happened: the choice and the muted state are visible without any
  // poll.
  EXPECT_EQ(sound_status()["chosenInput"], "usb");
  EXPECT_EQ(sound_status()["state"], "muted");

  set_fake(Sound{{kUsb}, {}, "usb", std::nullopt});
  std::vector<Published> events;
  // Polls the channel every 10 ms for up to 30 s and stops at the first event.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       events.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = published();
  }
  // Exactly one event, which shows that the start itself published nothing.
  ASSERT_EQ(events.size(), 1u) << "no \"sound\" event within 30 s";
  EXPECT_EQ(events[0].data["state"], "ready");

  // Once the last holder lets go, the thread stops at its next round.
  watch.reset();
  // The only holder of this watch was just dropped; the fixture's watch_ is a different object.
  // This wait lets a round already under way finish before the channel is drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  published();
  set_fake(Sound{});
  // About ten periods pass after a changed picture with no event, which shows the thread has
  // stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(published().empty());
}

// Against a real sound server: devices plugged and unplugged with pactl.
class RealSoundTest : public SoundStateTest {
 protected:
  void SetUp() override {
    SoundStateTest::SetUp();
    // Cleared so that reads go to the server rather than to the fixture's empty fake.
    set_fake_sound_text(std::nullopt);
    // Two sources, desk and flag, one sink, speakers, and desk as the default source.
    auto started = platform::testing::PulseServer::start(
        dir_.path(), {{.name = "desk", .description = "DeskMic"}, {.name = "flag", .description = "FlagMic"}},
        {{.name = "speakers", .description = "Speakers"}}, "desk");
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }

  // Records a failed pactl as a test failure and returns an empty string so the test can go on.
  std::string pactl(std::vector<std::string> args) {
    auto out = server_->pactl(args);
    EXPECT_TRUE(out) << out.error().text();
    return out.value_or("");
  }

  morvel::testing::TempDir dir_;
  std::unique_ptr<platform::testing::PulseServer> server_;
};

TEST_F(RealSoundTest, APluggedMicrophoneMadeDefaultIsBackAndMoved) {
  // Both inputs are muted, so no usable microphone is left.
  pactl({"set-source-mute", "desk", "1"});
  pactl({"set-source-mute", "flag", "1"});
  // Listening is on and a helper runs, so only a moved microphone can restart it.
  listen(true, true);
  // Stores the muted picture as the starting point, without publishing.
  refresh_sound_devices();
  EXPECT_EQ(sound_status()["state"], "muted");

  // A new unmuted source made the default changes the microphone in use and makes it usable: both
  // back and moved.
  std::string module = pactl({"load-module", "module-null-source", "source_name=usb",
                              "description=UsbMic"});
  pactl({"set-default-source", "usb"});
  check_sound_devices(*watch_);
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["input"], (Json{{"id", "usb"}, {"name", "UsbMic"}}));
  EXPECT_EQ(events[0].data["state"], "ready");
  auto relistened = log_.with_message("listening for the wake phrase again");
  ASSERT_EQ(relistened.size(), 1u);
  EXPECT_EQ(relistened[0].field("back"), "true");
  EXPECT_EQ(relistened[0].field("moved"), "true");

  // Unplugged again: the server falls back to a muted input.
  pactl({"unload-module", module.substr(0, module.find('\n'))});
  check_sound_devices(*watch_);
  events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["state"], "muted");
}

TEST_F(RealSoundTest, AnOutputAddedIsPublishedAndNothingElse) {
  // Listening is on but no helper runs, so any restart an output change caused would be counted.
  listen(true, false);
  refresh_sound_devices();
  // Adds a second sink, so only the outputs change.
  pactl({"load-module", "module-null-sink", "sink_name=phones", "sink_properties=device.description=Phones"});
  check_sound_devices(*watch_);
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["outputs"].size(), 2u);
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(RealSoundTest, UnmutingOnTheServer) {
  pactl({"set-source-mute", "desk", "1"});
  // Stores the muted picture so that unmute_microphone sees desk muted.
  refresh_sound_devices();
  auto reply = unmute_microphone(*watch_);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["state"], "ready");
  EXPECT_EQ(published().size(), 1u);

  // Silent by volume only: raised to three quarters.
  pactl({"set-source-volume", "desk", "0"});
  // A volume of zero shows as muted in the status.
  refresh_sound_devices();
  EXPECT_EQ(sound_status()["state"], "muted");
  reply = unmute_microphone(*watch_);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["state"], "ready");
  EXPECT_NE(pactl({"get-source-volume", "desk"}).find("75%"), std::string::npos);

  // Gone from the server since the last poll.
  set_state(Sound{{Device{"usb", "UsbMic", true}}, {}, "usb", std::nullopt}, std::nullopt, std::nullopt);
  // The stored usb does not exist on the server; this error differs from the fake picture's "no
  // such microphone".
  reply = unmute_microphone(*watch_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "that microphone is not connected");
}

}  // namespace
}  // namespace morvel::agent
