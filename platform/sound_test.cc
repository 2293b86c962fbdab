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
  void SetUp() override {
    auto started = PulseServer::start(dir_.path(),
                                      {{.name = "mic_flag", .description = "FlagMuted"},
                                       {.name = "mic_zero", .description = "ZeroVolume", .channels = 2},
                                       {.name = "mic_live", .description = "Live"}},
                                      {{.name = "speakers", .description = "Speakers"}});
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }

  void pactl(std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {"/usr/bin/pactl", "-s", server_->address()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = o.stderr_mode = Stdio::Pipe;
    auto ran = Process::spawn(o);
    ASSERT_TRUE(ran) << ran.error().text();
    auto out = ran->read_all(std::chrono::seconds(20));
    ASSERT_TRUE(out && out->status.success()) << args[0] << ": " << (out ? out->err : out.error().text());
  }

  TempDir dir_;
  std::unique_ptr<PulseServer> server_;
};

TEST_F(SoundProbeTest, ReadsDevicesByDescriptionWithMutesAndDefaults) {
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
  expected.inputs[0].muted = expected.inputs[1].muted = false;
  expected.default_input = "mic_live";
  // A source with any channel above silence is live.
  Sound now = probe();
  EXPECT_EQ(now, expected);
}

TEST_F(SoundProbeTest, AServerThatHangsGivesAnEmptyPictureWithinTheLimit) {
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  Sound hung = probe(std::chrono::milliseconds(300));
  ::kill(server_->pid(), SIGCONT);
  EXPECT_EQ(hung, Sound{});
}

TEST(SoundProbe, NoServerGivesAnEmptyPicture) {
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
  EXPECT_EQ(probe(), Sound{});
}

}  // namespace
}  // namespace morvel::platform::sound
