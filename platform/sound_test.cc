// The sound picture against a real PulseAudio daemon of the test's own.
#include "platform/sound.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <ostream>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

namespace morvel::platform::sound {

// Lets gtest print a Sound on a failed comparison as its ids, names, mute marks and defaults, with
// "none" for a missing default.
void PrintTo(const Sound& sound, std::ostream* out) {
  for (const auto* list : {&sound.inputs, &sound.outputs}) {
    *out << (list == &sound.inputs ? "inputs:" : " outputs:");
    for (const Device& d : *list) *out << " " << d.id << "/" << d.name << (d.muted ? "/muted" : "");
  }
  *out << " defaults: " << sound.default_input.value_or("none") << ", " << sound.default_output.value_or("none");
}

namespace {

using morvel::testing::TempDir;
using testing::PulseServer;

class SoundProbeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server in its own folder, with three inputs (one of two channels) and
  // one output; PULSE_SERVER points the code under test at it.
  void SetUp() override {
    auto started = PulseServer::start(dir_.path(),
                                      {{.name = "mic_flag", .description = "FlagMuted"},
                                       {.name = "mic_zero", .description = "ZeroVolume", .channels = 2},
                                       {.name = "mic_live", .description = "Live"}},
                                      {{.name = "speakers", .description = "Speakers"}});
    // A fatal failure in SetUp keeps the test body from running, so no test meets a missing
    // server.
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }

  // Runs pactl against this test's server and puts its output in out_text when asked; a failing
  // command fails the test and returns from this helper only.
  void pactl(std::vector<std::string> args, std::string* out_text = nullptr) {
    auto out = server_->pactl(args);
    ASSERT_TRUE(out) << out.error().text();
    if (out_text) *out_text = *out;
  }
  std::string volume_of(const std::string& source) {
    std::string text;
    pactl({"get-source-volume", source}, &text);
    return text;
  }

  TempDir dir_;
  std::unique_ptr<PulseServer> server_;
};

TEST_F(SoundProbeTest, ReadsDevicesByDescriptionWithMutesAndDefaults) {
  // A mute flag and an all-zero volume each make an input count as muted.
  pactl({"set-source-mute", "mic_flag", "1"});
  pactl({"set-source-volume", "mic_zero", "0"});
  pactl({"set-default-source", "mic_zero"});
  pactl({"set-default-sink", "speakers"});
  Sound expected{.inputs = {{"mic_flag", "FlagMuted", true},
                            {"mic_zero", "ZeroVolume", true},
                            {"mic_live", "Live", false}},
                 .outputs = {{"speakers", "Speakers", false}},
                 .default_input = "mic_zero",
                 .default_output = "speakers"};
  // The speakers' monitor records what is played: no microphone.
  EXPECT_EQ(probe(), expected);

  pactl({"set-source-mute", "mic_flag", "0"});
  pactl({"set-source-volume", "mic_zero", "0%", "30%"});
  pactl({"set-default-source", "mic_live"});
  // Neither input counts as muted any more: the flag is cleared, and one channel of mic_zero is at
  // 30%.
  expected.inputs[0].muted = expected.inputs[1].muted = false;
  expected.default_input = "mic_live";
  // A source with any channel above silence is live.
  Sound now = probe();
  EXPECT_EQ(now, expected);
}

TEST_F(SoundProbeTest, AServerThatHangsGivesAnEmptyPictureWithinTheLimit) {
  // A stopped server keeps its socket but answers nothing, so only the 300 ms limit ends the
  // probe.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  Sound hung = probe(std::chrono::milliseconds(300));
  ::kill(server_->pid(), SIGCONT);
  // Given up partway, the probe keeps nothing it had gathered.
  EXPECT_EQ(hung, Sound{});
}

TEST_F(SoundProbeTest, UnmutingClearsTheFlagAndRaisesSilentChannelsOnly) {
  pactl({"set-source-mute", "mic_flag", "1"});
  // A flagged input at 40% must keep that level once the flag is cleared.
  pactl({"set-source-volume", "mic_flag", "40%"});
  pactl({"set-source-volume", "mic_zero", "0%", "30%"});
  // Not flagged, but every channel silent: it still counts as muted.
  pactl({"set-source-volume", "mic_live", "0"});
  for (const char* id : {"mic_flag", "mic_zero", "mic_live"}) EXPECT_EQ(unmute_input(id), Unmute::Unmuted) << id;

  Sound now = probe();
  for (const Device& d : now.inputs) EXPECT_FALSE(d.muted) << d.id;
  // A level the user set is theirs: only silent channels are raised.
  EXPECT_NE(volume_of("mic_flag").find("40%"), std::string::npos) << volume_of("mic_flag");
  std::string zero = volume_of("mic_zero");
  // The silent channel rises to 75% of normal while the other stays at 30%.
  EXPECT_NE(zero.find("75%"), std::string::npos) << zero;
  EXPECT_NE(zero.find("30%"), std::string::npos) << zero;
  EXPECT_NE(volume_of("mic_live").find("75%"), std::string::npos) << volume_of("mic_live");
}

// A monitor and an unknown name both leave found false, so NotConnected; a hung server gives the
// same, since no first answer came.
TEST_F(SoundProbeTest, UnmutingWhatIsNotAnInput) {
  // A sink's monitor is no microphone, and a source that went away is gone.
  EXPECT_EQ(unmute_input("speakers.monitor"), Unmute::NotConnected);
  EXPECT_EQ(unmute_input("no_such_source"), Unmute::NotConnected);
  ::kill(server_->pid(), SIGSTOP);
  EXPECT_EQ(unmute_input("mic_live", std::chrono::milliseconds(300)), Unmute::NotConnected);
  ::kill(server_->pid(), SIGCONT);
}

// The address names a socket that does not exist, so the context fails and the probe returns the
// empty picture.
TEST(SoundProbe, NoServerGivesAnEmptyPicture) {
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
  EXPECT_EQ(probe(), Sound{});
}

}  // namespace
}  // namespace morvel::platform::sound
