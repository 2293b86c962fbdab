/*
 * Tests the echo stage and the dump helpers against a table of functions that count their calls in
 * a global Calls record and halve each captured frame, so processed samples show in the output.
 * The fixture resets that record, clears MORVEL_ECHO_OUTPUT and starts a canceller. Its chunk
 * helper follows the listening loop's order, taking queued far audio first and then running the
 * stage on microphone samples numbered 1, 2, 3 and on across calls. Each expected value can then
 * be traced back to its input sample.
 */
#include "wake/echo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/testing/temp_dir.h"

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;
using morvel::testing::TempDir;

// A stand-in for the echo library's five functions that counts its calls;
// capture halves the frame so that processed samples can be told apart.
struct Calls {
  // loud_renders counts renders whose frame had any nonzero sample, telling far audio apart from
  // silence frames.
  int created = 0, freed = 0, renders = 0, loud_renders = 0, captures = 0, delays = 0;
  int last_linear = -1;
  bool refuse = false;
};
// Global because plain function pointers carry no state; SetUp resets it.
Calls calls;

EchoHandle* fake_create(int rate, int linear) {
  if (calls.refuse || rate != 16000) return nullptr;
  calls.last_linear = linear;
  // The handle is the creation count, starting at 1, so it is never null.
  return reinterpret_cast<EchoHandle*>(static_cast<intptr_t>(++calls.created));
}
void fake_free(EchoHandle*) { ++calls.freed; }
int fake_render(EchoHandle*, const float* far) {
  ++calls.renders;
  for (int i = 0; i < 160; ++i)
    if (far[i] != 0.0f) return ++calls.loud_renders, 0;
  return 0;
}
int fake_capture(EchoHandle*, float* frame) {
  ++calls.captures;
  for (int i = 0; i < 160; ++i) frame[i] *= 0.5f;
  return 0;
}
int fake_delay(EchoHandle*, int) { return ++calls.delays, 0; }
const EchoApi kFake{fake_create, fake_free, fake_render, fake_capture, fake_delay};

class EchoStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = {};
    ::unsetenv("MORVEL_ECHO_OUTPUT");
    echo_.api = &kFake;
    ASSERT_TRUE(start_echo(echo_));
  }
  // Far audio at 16 kHz into the queue, as the command thread puts it.
  void far(std::size_t n, float value = 0.25f) { echo_.far_queue->push({.rate = 16000, .samples = std::vector<float>(n, value)}); }
  std::vector<float> chunk(std::size_t n, Instant now) {
    take_far_audio(echo_, now);
    std::vector<float> mic(n);
    // Numbers continue across calls: after a 500-sample chunk the next starts at 501.
    for (std::size_t i = 0; i < n; ++i) mic[i] = static_cast<float>(next_++);
    return echo_stage(echo_, mic, now);
  }

  EchoPart echo_;
  Instant t0_{};
  int next_ = 1;
};

TEST_F(EchoStageTest, OutputChoice) {
  // Only the exact word gives 0; capitalised, empty or padded values keep linear output.
  for (auto [value, linear] : std::vector<std::pair<const char*, int>>{
           {nullptr, 1}, {"suppressed", 0}, {"Suppressed", 1}, {"", 1}, {"suppressed ", 1}}) {
    if (value)
      ::setenv("MORVEL_ECHO_OUTPUT", value, 1);
    else
      ::unsetenv("MORVEL_ECHO_OUTPUT");
    EchoPart echo;
    echo.api = &kFake;
    ASSERT_TRUE(start_echo(echo));
    EXPECT_EQ(calls.last_linear, linear) << (value ? value : "(unset)");
  }
  ::unsetenv("MORVEL_ECHO_OUTPUT");
}

TEST_F(EchoStageTest, NoFarAudioNeverCallsTheCanceller) {
  // With no far audio the deadline is never set, so each chunk passes whole.
  for (int k = 0; k < 50; ++k) EXPECT_EQ(chunk(500, t0_ + k * 31ms).size(), 500u);
  EXPECT_EQ(calls.renders, 0);
  EXPECT_EQ(calls.captures, 0);
}

TEST_F(EchoStageTest, WholeFramesWhileCancelling) {
  // 500 samples make three frames (480 out) and hold 20; then 20 + 500 = 520 make three more and
  // hold 40.
  far(800);
  const std::vector<float> first = chunk(500, t0_);
  const std::vector<float> second = chunk(500, t0_ + 31ms);
  EXPECT_EQ(first.size(), 480u);  // 20 held back
  EXPECT_EQ(second.size(), 480u);  // 40 held back
  EXPECT_EQ(echo_.remainder.size(), 40u);
  EXPECT_EQ(first[0], 0.5f);  // processed: halved by the stand-in
  // The second output starts with sample 481, held back from the first chunk and halved.
  EXPECT_EQ(second[0], 481.0f * 0.5f);
  EXPECT_EQ(calls.captures, 6);
}

TEST_F(EchoStageTest, FarAudioIsRenderedInStepOnceSixtyMillisecondsWait) {
  // 1600 primes at the first chunk; each 160-sample chunk is one frame taking 160 far samples, so
  // ten loud renders empty the ring.
  far(1600);  // 100 ms at once
  for (int k = 0; k < 10; ++k) chunk(160, t0_ + k * 10ms);
  EXPECT_EQ(calls.loud_renders, 10);
  EXPECT_TRUE(echo_.far_ring.empty());

  // Played audio that follows on at once goes on being rendered.
  far(800);
  // Priming survived because no frame found the ring short, so 800 samples, below 960, give five
  // more loud frames.
  chunk(800, t0_ + 100ms);
  EXPECT_EQ(calls.loud_renders, 15);
}

TEST_F(EchoStageTest, FiftyMillisecondsAloneAreNeverRendered) {
  // Silence frames instead, and cancelling stays on while it waits.
  far(800);
  // 800 never reaches 960: every frame renders silence, the ring stays full, and its waiting
  // samples renew the deadline for all 4 s.
  for (int k = 0; k < 400; ++k) EXPECT_EQ(chunk(160, t0_ + k * 10ms).size(), 160u);
  EXPECT_EQ(calls.loud_renders, 0);
  EXPECT_EQ(calls.renders, 400);
  EXPECT_EQ(echo_.far_ring.size(), 800u);
  EXPECT_TRUE(echo_.echo_until);
}

TEST_F(EchoStageTest, TheRemainderGoesOutUnchangedWhenCancellingEnds) {
  far(1600);
  // Ten frames use up the 1600 far samples; 1601 to 1700 are held, and the deadline is t0 + 2 s.
  EXPECT_EQ(chunk(1700, t0_).size(), 1600u);  // 100 held back, the ring used up
  // Nothing renews the deadline now; 100 held plus 100 new make one frame (1601 to 1760) and hold
  // 40.
  EXPECT_EQ(chunk(100, t0_ + 1999ms).size(), 160u);  // still cancelling: a whole frame
  const std::vector<float> after = chunk(50, t0_ + 2s);  // 2 s after the last far audio
  ASSERT_EQ(after.size(), 40u + 50u);
  EXPECT_EQ(after.front(), 1761.0f);  // as the microphone gave it
  EXPECT_EQ(after.back(), 1850.0f);
  EXPECT_FALSE(echo_.echo_until);
  EXPECT_EQ(calls.captures, 11);
}

TEST_F(EchoStageTest, FarRingAndResamplers) {
  echo_.cap_far_ring = true;  // listening live
  std::vector<float> second(16000);
  second.back() = 1.0f;
  add_far_audio(echo_, 16000, second);
  // The newest 8000 of 16000 samples remain, the final 1.0 among them.
  ASSERT_EQ(echo_.far_ring.size(), 8000u);
  EXPECT_EQ(echo_.far_ring.back(), 1.0f);

  echo_.cap_far_ring = false;  // measuring keeps everything
  echo_.far_ring.clear();
  const std::vector<float> part(4410, 0.1f);
  add_far_audio(echo_, 48000, std::vector<float>(4800, 0.1f));
  add_far_audio(echo_, 44100, part);  // replaces the 48 kHz resampler
  add_far_audio(echo_, 44100, part);  // reuses it: one stream
  ASSERT_TRUE(echo_.far_resampler);
  EXPECT_EQ(echo_.far_resampler->input_rate(), 44100u);
  std::optional<LinearResampler> at48 = LinearResampler::make(48000), at44 = LinearResampler::make(44100);
  ASSERT_TRUE(at48 && at44);
  // The ring matches one 48 kHz pass plus a single 8820-sample 44.1 kHz pass, as if both 44.1 kHz
  // chunks were one stream.
  EXPECT_EQ(echo_.far_ring.size(), at48->resample(std::vector<float>(4800, 0.1f), false).size() +
                                       at44->resample(std::vector<float>(8820, 0.1f), false).size());

  // A rate that cannot be brought to 16 kHz drops the chunk and the cache.
  const std::size_t before = echo_.far_ring.size();
  add_far_audio(echo_, 0, part);
  add_far_audio(echo_, 5'000'000, part);
  // Rates 0 and 5 MHz are refused: the ring is unchanged and the cached resampler is gone.
  EXPECT_EQ(echo_.far_ring.size(), before);
  EXPECT_FALSE(echo_.far_resampler);
}

TEST_F(EchoStageTest, ResetStartsOverWithAFreshCanceller) {
  far(1600);
  chunk(1700, t0_);
  echo_.dump.emplace(std::vector<float>(10));
  far(320);
  // Before this reset there are 100 held samples, a deadline, a 10-sample dump and 320 queued far
  // samples.
  reset_echo(echo_);
  EXPECT_EQ(calls.created, 2);
  EXPECT_EQ(calls.freed, 1);  // the old handle, after the new one was made
  EXPECT_TRUE(echo_.canceller);
  EXPECT_TRUE(echo_.far_ring.empty());
  EXPECT_TRUE(echo_.remainder.empty());
  EXPECT_TRUE(echo_.far_queue->drain().empty());
  EXPECT_FALSE(echo_.echo_until);
  EXPECT_FALSE(echo_.primed);
  EXPECT_TRUE(echo_.dump->empty());

  calls.refuse = true;  // refused at a reset: silently without cancelling
  reset_echo(echo_);
  EXPECT_FALSE(echo_.canceller);
  far(1600);
  // Without a canceller, far audio changes nothing: 500 in, 500 out.
  EXPECT_EQ(chunk(500, t0_ + 5s).size(), 500u);
}

TEST_F(EchoStageTest, RefusedAtStart) {
  calls.refuse = true;
  EchoPart echo;
  echo.api = &kFake;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start_echo(echo));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the echo canceller would not start: listening pauses during a summary\n");
}

TEST(EchoBindingDeathTest, TakesTenMillisecondFramesOnly) {
  calls = {};
  std::optional<EchoCanceller> canceller = EchoCanceller::start(kFake, true);
  ASSERT_TRUE(canceller);
  std::vector<float> short_frame(159);
  // Both 159 and 161 samples end the process with the fault's message.
  EXPECT_DEATH(canceller->capture(short_frame), "a 10 ms frame");
  EXPECT_DEATH(canceller->render(std::vector<float>(161)), "a 10 ms frame");
}

TEST(EchoDumpTest, WavBytes) {
  const std::string bytes = wav_bytes(std::vector<float>{0.5f, -1.0f});
  ASSERT_EQ(bytes.size(), 52u);
  auto u32 = [&](std::size_t at) {
    uint32_t v = 0;
    // Reads four bytes low byte first, matching put_u32.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(u32(at) & 0xFFFF); };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 36u + 8u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 3u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 32u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 8u);
  // The IEEE single-precision bits of 0.5f.
  EXPECT_EQ(u32(44), 0x3F000000u);
}

TEST(EchoDumpTest, CompanionNames) {
  // A dotfile name has no extension, so ".x" gains ".far.wav"; an upper-case ".WAV" is replaced
  // too.
  for (auto [measured, far] : std::vector<std::pair<std::string, std::string>>{
           {"/a/x.wav", "/a/x.far.wav"}, {"/a/x", "/a/x.far.wav"}, {"/a/.x", "/a/.x.far.wav"}, {"y.WAV", "y.far.wav"}})
    EXPECT_EQ(far_companion(measured), far) << measured;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EchoDumpTest, NeverOverwritesWhatIsMeasured) {
  TempDir dir;
  const std::filesystem::path measured = dir.path() / "x.wav", far = dir.path() / "x.far.wav";
  std::ofstream(measured) << "measured";
  std::ofstream(far) << "far";
  std::filesystem::create_directories(dir.path() / "linked");
  // linked/x.wav points at the companion, so a dump into "linked" would write through the link.
  std::filesystem::create_symlink(far, dir.path() / "linked" / "x.wav");

  ::testing::internal::CaptureStderr();
  write_echo_dump(dir.path(), measured, std::vector<float>(4));             // the measured file itself
  write_echo_dump(dir.path() / "linked", measured, std::vector<float>(4));  // a link to its companion
  const std::string notes = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(file_text(measured), "measured");
  EXPECT_EQ(file_text(far), "far");
  // One note per refused dump.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2) << notes;

  std::filesystem::create_directories(dir.path() / "out");
  write_echo_dump(dir.path() / "out", measured, std::vector<float>{1.0f});
  EXPECT_EQ(file_text(dir.path() / "out" / "x.wav"), wav_bytes(std::vector<float>{1.0f}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "x.wav.part"));
}

}  // namespace
}  // namespace morvel::wake
