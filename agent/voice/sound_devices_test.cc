/*
 * Tests that the fake picture is read from the environment only once, the strict JSON reader and
 * writer, the choice of the device in use, and what pass_sound_devices hands a helper, plus one
 * read from a test sound server. The fake text is shared by the whole process, so each test sets
 * or clears it with set_fake_sound_text, and the first test only holds while it runs before any
 * other use of the fake.
 */
#include "agent/voice/sound_devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

namespace morvel::agent {
namespace {

using platform::sound::Device;
using platform::sound::Sound;

// kMic is unmuted and kBuiltIn muted; their ids and names differ, so the tests can tell which one
// was chosen or passed.
const Device kMic{"usb-mic", "USB Mic", false};
const Device kBuiltIn{"built-in", "Built-in Microphone", true};
const Device kSpeakers{"speakers", "Speakers", false};

// First in the file: the variable is read once, at first use.
TEST(FakeSound, TheVariableIsReadOnceAndCanBeReplaced) {
  ::setenv("MORVEL_FAKE_SOUND", R"({"inputs":[],"outputs":[]})", 1);
  // The first use reads the variable: empty lists and no defaults, which equals a default Sound.
  EXPECT_EQ(read_sound_devices(), Sound{});
  ::setenv("MORVEL_FAKE_SOUND", "x", 1);
  // Changing the environment now has no effect, because the text is already cached.
  EXPECT_EQ(read_sound_devices(), Sound{}) << "read again after its first use";
  // Only set_fake_sound_text replaces the cached text; "x" is not JSON, so the picture becomes
  // unknown.
  set_fake_sound_text("x");
  EXPECT_EQ(read_sound_devices(), std::nullopt);
  // Replacing the cached text leaves the process environment as it was last set.
  EXPECT_STREQ(::getenv("MORVEL_FAKE_SOUND"), "x");
}

TEST(FakeSound, UnusableTextsAreUnknownWithoutAskingTheServer) {
  // A server that would answer with devices, were it asked.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // Only the first text can be used. The others are empty, not JSON, a name holding a byte that
  // never occurs in UTF-8, and a device without muted. Each must give none rather than an answer
  // from the server.
  const std::pair<const char*, std::optional<Sound>> cases[] = {
      {R"({"inputs":[],"outputs":[]})", Sound{}},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"{\"inputs\":[{\"id\":\"a\",\"name\":\"\xff\",\"muted\":false}],\"outputs\":[]}", std::nullopt},
      {R"({"inputs":[{"id":"a","name":"A"}],"outputs":[]})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    set_fake_sound_text(text);
    EXPECT_EQ(read_sound_devices(), expected) << text;
  }
}

TEST(SoundJson, StrictReader) {
  // Inputs in file order, built-in as the default input, and no default output.
  Sound full{{kMic, kBuiltIn}, {kSpeakers}, "built-in", std::nullopt};
  // The first case shows that extra keys in a device and at the top level are ignored. Then come:
  // a null defaultInput, which equals an absent one; missing outputs; a key given twice at either
  // level; muted as a number; id as a number; a non-string default; inputs as an object; an array
  // at the top; and text after the object.
  const std::pair<const char*, std::optional<Sound>> cases[] = {
      {R"({"inputs":[{"id":"usb-mic","name":"USB Mic","muted":false},
                     {"id":"built-in","name":"Built-in Microphone","muted":true,"extra":1}],
          "outputs":[{"id":"speakers","name":"Speakers","muted":false}],
          "defaultInput":"built-in","defaultOutput":null,"other":[1]})",
       full},
      {R"({"inputs":[],"outputs":[],"defaultInput":null})", Sound{}},
      {R"({"inputs":[]})", std::nullopt},
      {R"({"inputs":[],"outputs":[],"outputs":[]})", std::nullopt},
      {R"({"inputs":[{"id":"a","name":"A","muted":false,"id":"b"}],"outputs":[]})", std::nullopt},
      {R"({"inputs":[{"id":"a","name":"A","muted":0}],"outputs":[]})", std::nullopt},
      {R"({"inputs":[{"id":1,"name":"A","muted":false}],"outputs":[]})", std::nullopt},
      {R"({"inputs":[],"outputs":[],"defaultOutput":3})", std::nullopt},
      {R"({"inputs":{},"outputs":[]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"inputs":[],"outputs":[]} x)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sound_json(text), expected) << text;
}

TEST(SoundJson, WrittenInOrderWithTwoSpacesAndReadBack) {
  // The missing default input is written as null and the empty outputs as [].
  Sound sound{{kMic}, {}, std::nullopt, "speakers"};
  EXPECT_EQ(sound_json(sound),
            "{\n"
            "  \"inputs\": [\n"
            "    {\n"
            "      \"id\": \"usb-mic\",\n"
            "      \"name\": \"USB Mic\",\n"
            "      \"muted\": false\n"
            "    }\n"
            "  ],\n"
            "  \"outputs\": [],\n"
            "  \"defaultInput\": null,\n"
            "  \"defaultOutput\": \"speakers\"\n"
            "}");
  // Reading the written text back gives the same picture.
  EXPECT_EQ(read_sound_json(sound_json(sound)), sound);
  EXPECT_EQ(sound_device_json(kBuiltIn), (proto::Json{{"id", "built-in"}, {"name", "Built-in Microphone"}}));
}

TEST(DeviceInUse, ChosenThenDefaultThenFirst) {
  // The default output "gone" is not listed, so outputs fall back to the first one, kSpeakers.
  Sound sound{{kMic, kBuiltIn}, {kSpeakers}, "built-in", "gone"};
  struct Case {
    const char* name;
    Sound sound;
    std::optional<std::string> chosen;
    std::optional<Device> microphone;
  };
  // "chosen but unplugged" skips old-mic and uses the default built-in. "default not listed" has
  // no choice and an unlisted default, so it takes the first input, kMic. With no inputs, even a
  // choice gives none.
  const Case cases[] = {
      {"chosen and connected", sound, "usb-mic", kMic},
      {"chosen but unplugged", sound, "old-mic", kBuiltIn},
      {"none chosen", sound, std::nullopt, kBuiltIn},
      {"default not listed", Sound{{kMic, kBuiltIn}, {}, "gone", std::nullopt}, std::nullopt, kMic},
      {"no inputs", Sound{}, "usb-mic", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(microphone_in_use(c.sound, c.chosen), c.microphone) << c.name;
  EXPECT_EQ(output_in_use(sound, std::nullopt), kSpeakers);
  // usb-mic is not an output and the default "gone" is not listed, so the first output is used.
  EXPECT_EQ(output_in_use(sound, "usb-mic"), kSpeakers) << "an input is no output";
}

TEST(PassSoundDevices, OnlyAChosenConnectedDeviceByName) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<Sound> sound;
    std::optional<std::string> input, output;
    bool ask_input, ask_output;
    Env expected;
  };
  Sound sound{{kMic, kBuiltIn}, {kSpeakers}, "built-in", "speakers"};
  // With no fake text, only the device variables can appear in the environment list.
  set_fake_sound_text(std::nullopt);
  // The chosen device's name is passed, not its id. An unplugged or missing choice passes nothing,
  // and so does an unknown picture even when choices were made.
  const Case cases[] = {
      {"input connected", sound, "usb-mic", "speakers", true, false, {{"MORVEL_INPUT", "USB Mic"}}},
      {"both asked", sound, "usb-mic", "speakers", true, true,
       {{"MORVEL_INPUT", "USB Mic"}, {"MORVEL_OUTPUT", "Speakers"}}},
      {"input unplugged", sound, "old-mic", std::nullopt, true, true, {}},
      {"none chosen: the default is not passed", sound, std::nullopt, std::nullopt, true, true, {}},
      {"sound unknown", std::nullopt, "usb-mic", "speakers", true, true, {}},
  };
  for (const auto& c : cases) {
    {
      // The state is shared by the process, so each case sets it directly under its lock.
      SoundState& state = sound_state();
      std::lock_guard guard(state.lock);
      state.sound = c.sound;
      state.chosen_input = c.input;
      state.chosen_output = c.output;
    }
    SpawnOptions command;
    pass_sound_devices(command, c.ask_input, c.ask_output);
    EXPECT_EQ(command.set_env, c.expected) << c.name;
  }
}

// The agent's environment keeps the text it started with; a child gets the
// fake picture as it is now, rewritten or not.
TEST(PassSoundDevices, TheFakePictureGoesAlongAsItIsNow) {
  // Starts from an empty picture so the edit's result is easy to compare.
  set_fake_sound_text(R"({"inputs":[],"outputs":[]})");
  ASSERT_TRUE(edit_fake_sound([](Sound& sound) -> Result<void> {
    sound.outputs.push_back(kSpeakers);
    return {};
  }));
  SpawnOptions command;
  // Neither device is asked for, so the only entry is the fake text as the edit rewrote it, not
  // the environment's text.
  pass_sound_devices(command, false, false);
  ASSERT_EQ(command.set_env.size(), 1u);
  EXPECT_EQ(command.set_env[0].first, "MORVEL_FAKE_SOUND");
  EXPECT_EQ(read_sound_json(command.set_env[0].second), (Sound{{}, {kSpeakers}, std::nullopt, std::nullopt}));

  // An edit that fails, or a text that cannot be read, changes nothing.
  EXPECT_EQ(edit_fake_sound([](Sound&) -> Result<void> { return fail("no"); }).error().text(), "no");
  // This byte never occurs in UTF-8, so the edit fails before `edit` runs and the text stays byte
  // for byte.
  set_fake_sound_text("\xff");
  EXPECT_FALSE(edit_fake_sound([](Sound&) -> Result<void> { return {}; }));
  EXPECT_EQ(fake_sound_text(), "\xff");
  // Cleared so that later tests see no fake.
  set_fake_sound_text(std::nullopt);
}

// With the fake cleared, read_sound_devices asks the server named by PULSE_SERVER; the source's
// description becomes the device name.
TEST(SoundServerPicture, WithoutTheFakeTheServerIsAsked) {
  morvel::testing::TempDir dir;
  auto server = platform::testing::PulseServer::start(dir.path(), {{.name = "mic", .description = "TestMic"}});
  ASSERT_TRUE(server) << server.error().text();
  ::setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  set_fake_sound_text(std::nullopt);
  auto sound = read_sound_devices();
  ASSERT_TRUE(sound);
  ASSERT_EQ(sound->inputs.size(), 1u);
  EXPECT_EQ(sound->inputs[0], (Device{"mic", "TestMic", false}));
}

}  // namespace
}  // namespace morvel::agent
