// The sound layer against a real PulseAudio daemon of the test's own.
#include "platform/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio_playback.h"
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

namespace morvel::platform::audio {
namespace {

using morvel::testing::TempDir;
using testing::FifoWriter;
using testing::PulseServer;

// Each test starts its own daemon in a temporary folder and points PULSE_SERVER at it, so
// SoundServer::connect() in that test reaches only that daemon.
class SoundServerTest : public ::testing::Test {
 protected:
  void start(const std::vector<testing::PipeSource>& sources, const std::vector<testing::NullSink>& sinks = {},
             const std::optional<std::string>& default_source = {}) {
    auto started = PulseServer::start(dir_.path(), sources, sinks, default_source);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, before its folder is removed.
  std::unique_ptr<PulseServer> server_;
};

TEST_F(SoundServerTest, ListsDevicesInTheServersOrderByTheirNames) {
  // Sources are given with mic_b first and named apart from their descriptions, so the test can
  // tell server order from name order and name from id.
  start({{.name = "mic_b", .description = "Second"}, {.name = "mic_a", .description = "First", .rate = 48000, .channels = 2}},
        {{.name = "speakers", .description = "Speakers"}}, "mic_a");
  auto server = SoundServer::connect();
  ASSERT_TRUE(server) << server.error().text();
  Result<DeviceList> devices = (*server)->devices();
  ASSERT_TRUE(devices) << devices.error().text();
  // The speakers' monitor is no microphone.
  ASSERT_EQ(devices->inputs.size(), 2u);
  EXPECT_EQ(devices->inputs[0].name, "Second");
  EXPECT_EQ(devices->inputs[0].id, "mic_b");
  EXPECT_EQ(devices->inputs[1].name, "First");
  EXPECT_EQ(devices->inputs[1].format.rate, 48000u);
  EXPECT_EQ(devices->inputs[1].format.channels, 2u);
  ASSERT_EQ(devices->outputs.size(), 1u);
  EXPECT_EQ(devices->outputs[0].name, "Speakers");
  // Only the default source is named; with a single sink, the test expects that sink as the
  // default output.
  EXPECT_EQ(devices->default_input, "mic_a");
  EXPECT_EQ(devices->default_output, "speakers");
}

TEST(ChooseDevice, ByteEqualNameFirstElseTheDefault) {
  // Two devices share the name "Headset" so the test can check that the first in order wins.
  const std::vector<Device> devices = {{"Desk Mic", "a", {}}, {"Headset", "b", {}}, {"Headset", "c", {}}};
  struct Case {
    std::optional<std::string> wanted, default_id;
    const char* chosen;  // id, or null
  };
  // Matching is case-sensitive and exact: "headset" and "Headset " with a trailing space fall back
  // to the default a, and an empty wanted falls back to c; with neither wanted nor a default,
  // nothing is chosen.
  for (const Case& c : {Case{"Headset", "a", "b"}, Case{"headset", "a", "a"}, Case{"", "c", "c"},
                        Case{"Headset ", "a", "a"}, Case{{}, "b", "b"}, Case{"Nothing", {}, nullptr},
                        Case{{}, {}, nullptr}}) {
    const Device* d = choose(devices, c.default_id, c.wanted);
    // Ids are compared as optionals, so a null choice matches an expected null.
    EXPECT_EQ(d ? std::optional(d->id) : std::nullopt, c.chosen ? std::optional<std::string>(c.chosen) : std::nullopt)
        << c.wanted.value_or("(unset)");
  }
}

TEST_F(SoundServerTest, CapturesTheSourceInFloatAtItsOwnRateAndChannels) {
  start({{.name = "test_mic48", .description = "TestMic48", .rate = 48000, .channels = 2}});
  FifoWriter writer(server_->fifo("test_mic48"), 48000, 2);
  // Left at half scale, right at a quarter, for a second.
  std::vector<int16_t> samples(2 * 48000);
  // As 16-bit samples, 16384/32768 is exactly 0.5 and 8192/32768 is 0.25, so the float samples can
  // be compared exactly.
  for (std::size_t i = 0; i < samples.size(); i += 2) samples[i] = 16384, samples[i + 1] = 8192;
  writer.play(samples);

  auto server = SoundServer::connect();
  ASSERT_TRUE(server) << server.error().text();
  Result<DeviceList> devices = (*server)->devices();
  ASSERT_TRUE(devices);
  std::mutex lock;
  std::vector<float> got;
  std::vector<std::string> errors;
  CaptureCallbacks callbacks;
  // Runs on the server's thread; an ASSERT failing here only returns from the lambda, and the
  // guard keeps the polling loop from reading got mid-resize.
  callbacks.on_block = [&](std::span<const std::byte> bytes, const StreamFormat& format) {
    ASSERT_EQ(format.format, SampleFormat::F32);
    ASSERT_EQ(format.channels, 2u);
    std::lock_guard guard(lock);
    const std::size_t at = got.size();
    got.resize(at + bytes.size() / sizeof(float));
    // Only whole floats are copied; a trailing part of a float would be dropped.
    std::memcpy(got.data() + at, bytes.data(), bytes.size() / sizeof(float) * sizeof(float));
  };
  callbacks.on_error = [&](std::string_view e) {
    std::lock_guard guard(lock);
    errors.emplace_back(e);
  };
  auto stream = (*server)->open_capture(devices->inputs.at(0), callbacks);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->format().rate, 48000u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(lock);
    // The step of 2 takes got to begin on a frame, so each pair read is one left and right sample.
    for (std::size_t i = 0; i + 1 < got.size(); i += 2)
      if (got[i] == 0.5f && got[i + 1] == 0.25f) heard = true;
  }
  EXPECT_TRUE(heard) << "the samples written to the source never came back, " << got.size() << " values came";
  // The stream is destroyed before errors is read, so no callback can append while the check runs.
  stream->reset();
  std::lock_guard guard(lock);
  // The message is built only when the check fails, so front() is read only when errors holds
  // something.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(SoundServerTest, PlaysInFloatAtTheSinksOwnRateAndChannelsOnceStarted) {
  start({}, {{.name = "speakers", .description = "Speakers", .rate = 44100}});
  auto server = SoundServer::connect();
  ASSERT_TRUE(server) << server.error().text();
  Result<DeviceList> devices = (*server)->devices();
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->outputs.size(), 1u);
  EXPECT_EQ(devices->outputs[0].format.rate, 44100u);

  std::atomic<std::size_t> frames{0};
  std::atomic<bool> part_frame{false};
  PlaybackCallbacks callbacks;
  callbacks.on_fill = [&](std::span<float> buffer) {
    // On this two-channel stream, an odd sample count would mean a buffer that ends part-way
    // through a frame.
    if (buffer.size() % 2 != 0) part_frame = true;
    std::fill(buffer.begin(), buffer.end(), 0.25f);
    frames += buffer.size() / 2;
  };
  auto stream = (*server)->open_playback(devices->outputs[0], std::move(callbacks));
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->format().format, SampleFormat::F32);
  EXPECT_EQ((*stream)->format().rate, 44100u);
  EXPECT_EQ((*stream)->format().channels, 2u);
  // Made, not started: the server asks for nothing yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames, 0u);

  ASSERT_TRUE((*stream)->start());
  // Half a second of audio is asked for within a generous bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // 22050 frames is half a second at the sink's 44100 Hz.
  while (frames < 22050 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(frames, 22050u) << "the server stopped asking for audio";
  EXPECT_FALSE(part_frame);
}

TEST_F(SoundServerTest, ServerThatHangsIsGivenUpOn) {
  start({{.name = "test_mic", .description = "TestMic"}});
  // A stopped daemon keeps its socket but never answers, so connect() must give up through its
  // deadline.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  auto server = SoundServer::connect();
  ::kill(server_->pid(), SIGCONT);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "connecting to the sound server: it did not answer");
}

TEST(SoundServer, NoServerIsAnErrorNotAStart) {
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
  auto server = SoundServer::connect();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "connecting to the sound server: Connection refused");
}

}  // namespace
}  // namespace morvel::platform::audio
