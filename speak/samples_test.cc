/*
 * Checks the sample conversions, the WAV writer and the chime: resampled lengths and interpolated
 * values on a ramp, every device sample type against reported PCM at the edges, the WAV header and
 * file modes, and the chime's two tones against their sine and envelope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/testing/temp_dir.h"
#include "speak/samples.h"
#include "speak/tone.h"
#include "speak/wav.h"

namespace morvel::speak {
namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  // Values i / n are distinct and rising, so an output value shows which input samples it came
  // from.
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) / static_cast<float>(n);
  return x;
}

TEST(DeviceRate, SpeechToTheDevicesRate) {
  const std::vector<float> speech = ramp(24000);
  struct Case {
    uint32_t rate;
    std::size_t length;
  };
  // 44100: 24000 / (24000 / 44100) is just under 44100 in doubles.
  for (const Case c : {Case{48000, 48000}, Case{44100, 44099}, Case{16000, 16000}, Case{24000, 24000},
                       Case{8000, 8000}, Case{96000, 96000}})
    EXPECT_EQ(to_device_rate(speech, c.rate).size(), c.length) << c.rate;

  const std::vector<float> doubled = to_device_rate(speech, 48000);
  for (std::size_t i = 0; i + 1 < doubled.size(); i += 2) {
    // At 48000 Hz the ratio is 0.5: even outputs fall exactly on input i / 2, odd ones halfway to
    // the next, with the last input repeated past the end.
    ASSERT_EQ(doubled[i], speech[i / 2]) << i;
    ASSERT_FLOAT_EQ(doubled[i + 1], (speech[i / 2] + speech[std::min(i / 2 + 1, speech.size() - 1)]) / 2) << i;
  }
  EXPECT_EQ(doubled.back(), speech.back());  // the last input sample, repeated
  EXPECT_EQ(to_device_rate(speech, 24000), speech);

  // 16 kHz: every third output sits on an input sample; no filtering.
  const std::vector<float> lower = to_device_rate(speech, 16000);
  // At 16000 Hz output i is read at 1.5 * i, so each even i lands exactly on input i * 3 / 2.
  for (std::size_t i = 0; i < lower.size(); i += 2) ASSERT_EQ(lower[i], speech[i * 3 / 2]) << i;
  EXPECT_TRUE(to_device_rate({}, 48000).empty());
  // One sample at 48000 Hz gives two outputs, both reading index 0, so 0.5 twice.
  EXPECT_EQ(to_device_rate(std::vector<float>{0.5f}, 48000), (std::vector<float>{0.5f, 0.5f}));
}

TEST(DeviceSamples, EachDeviceTypeAndTheReport) {
  struct Case {
    float x;
    int32_t i32;
    int16_t i16;
    uint16_t u16;
    int16_t reported;
  };
  // The reported column scales by 32767 rather than 32768, so 0.5 gives 16383 there but 16384 as
  // int16_t, and -1.0 gives -32767.
  const Case cases[] = {
      {0.0f, 0, 0, 32768, 0},
      {1.5f, std::numeric_limits<int32_t>::max(), 32767, 65535, 32767},
      {1.0f, std::numeric_limits<int32_t>::max(), 32767, 65535, 32767},
      {-1.0f, std::numeric_limits<int32_t>::min(), -32768, 0, -32767},
      {-2.0f, std::numeric_limits<int32_t>::min(), -32768, 0, -32767},
      {0.5f, 1 << 30, 16384, 49152, 16383},
      {-0.00002f, -42949, 0, 32768, 0},  // truncated toward zero
      {std::nanf(""), 0, 0, 32768, 0},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max(), 32767, 65535, 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_sample(c.x, int32_t{}), c.i32) << c.x;
    EXPECT_EQ(device_sample(c.x, int16_t{}), c.i16) << c.x;
    EXPECT_EQ(device_sample(c.x, uint16_t{}), c.u16) << c.x;
    EXPECT_EQ(pcm16(c.x), c.reported) << c.x;
  }
}

TEST(SpeechWav, HeaderAndSamples) {
  const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 0.5f, std::nanf(""), 2.0f};
  const std::string bytes = wav_bytes(samples);
  const unsigned char header[] = {'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16, 0, 0, 0, 1, 0, 1, 0, 0xC0, 0x5D, 0, 0, 0x80, 0xBB, 0, 0,
                                  2, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
  ASSERT_EQ(bytes.size(), 44u + 12);
  EXPECT_EQ(std::memcmp(bytes.data(), header, 44), 0);
  // NaN writes 0 and 2.0 is held at 32767, as pcm16 gives.
  const int16_t expected[] = {0, 32767, -32767, 16383, 0, 32767};
  int16_t got[6];
  std::memcpy(got, bytes.data() + 44, sizeof got);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(SpeechWav, WrittenWholeOrNotAtAll) {
  morvel::testing::TempDir dir;
  const std::string path = dir.file("speech.wav");
  const std::vector<float> samples(1000, 0.25f);
  ASSERT_TRUE(write_wav(path, samples));
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 2000);
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once; a new file
  // should get 0666 less it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // A replaced file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // After chmod 0600, replacing the file must keep that mode rather than take the umask default.
  ASSERT_TRUE(write_wav(path, std::vector<float>(10, 0.0f)));
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 20);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Unwritable places: nothing is left behind.
  const std::string missing = dir.file("no/such/folder/x.wav");
  auto r = write_wav(missing, samples);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing " + missing + ": No such file or directory");
  const std::string folder = dir.file("folder");
  std::filesystem::create_directory(folder);
  // A directory given as the path fails too, and must remain a directory with no .part beside it.
  r = write_wav(folder, samples);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().phrase(), "writing " + folder);
  EXPECT_FALSE(std::filesystem::exists(folder + ".part"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(Chime, TwoTonesThatStartAndEndInSilence) {
  EXPECT_TRUE(make_tone(24000, 0.28f, 660.0f, 10, 10).empty());
  EXPECT_TRUE(make_tone(24000, 0.28f, 660.0f, 10, 5).empty());
  // A range starts on the tone's own time axis: the middle of a tone is the
  // same wherever the range begins.
  const std::vector<float> whole = make_tone(24000, 0.28f, 660.0f, 0, 6720);
  const std::vector<float> part = make_tone(24000, 0.28f, 660.0f, 1000, 1010);
  // Exact equality: the same index gives the same value whether the range starts at 0 or at 1000.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(part[i], whole[1000 + i]);

  struct Segment {
    float duration, frequency;
    std::size_t samples;
  };
  const std::vector<float> all = chime();
  // 16800 is 6720 + 10080, the 0.28 s and 0.42 s tones at 24000 Hz, back to back.
  ASSERT_EQ(all.size(), 16800u);
  std::size_t offset = 0;
  for (const Segment s : {Segment{0.28f, 660.0f, 6720}, Segment{0.42f, 990.0f, 10080}}) {
    const std::vector<float> tone(all.begin() + offset, all.begin() + offset + s.samples);
    offset += s.samples;
    // Each tone is read on its own time axis, so its sine is 0 at its first sample.
    EXPECT_EQ(tone.front(), 0.0f) << s.frequency;
    float peak = 0;
    for (float x : tone) peak = std::max(peak, std::abs(x));
    EXPECT_LE(peak, 0.2f) << s.frequency;
    EXPECT_GT(peak, 0.199f) << s.frequency;
    // Full envelope from 20 ms until the last 120 ms: the wave itself, times 0.2.
    for (std::size_t i = 480; i <= s.samples - 2880; ++i) {
      const float t = static_cast<float>(i) / 24000.0f;
      ASSERT_NEAR(tone[i], 0.2f * std::sin(t * (s.frequency * 6.2831855f)), 1e-6f) << s.frequency << " at " << i;
    }
    // Rising before, falling after.
    EXPECT_LT(std::abs(tone[240]), 0.11f);
    EXPECT_LT(std::abs(tone[s.samples - 1]), 0.001f);
  }
}

}  // namespace
}  // namespace morvel::speak
