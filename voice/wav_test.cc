/*
 * Checks the WAV reader against bytes built by hand and against files written by sox. Small
 * helpers write little-endian fields, chunks, fmt bodies and a RIFF wrapper, so each refusal
 * message and the decoding of 16-bit PCM and 32-bit float can be tested exactly. The file tests
 * convert generated speech with sox and require a converted file to keep the original's duration.
 * They also expect a 24-bit file to be refused and read errors to carry the system's words.
 */
#include "voice/wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"

namespace morvel::voice {
namespace {

using morvel::testing::TempDir;

// Little-endian encoders matching the parser's u16 and u32.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Adds no pad byte, so a caller with an odd-sized body appends one itself, as the LIST case does.
std::string chunk(std::string id, const std::string& body) { return id + le32(static_cast<uint32_t>(body.size())) + body; }

// Writes the standard 16-byte body. fmt(1, 2, 44100, 16) gives a byte rate of 176400 and a block
// align of 4, though the parser reads only the tag, channels, rate and bits.
std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                           le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits));
}

// The size counts "WAVE" plus the chunks. The parser ignores it, so the hand-built cases below can
// pass le32(4) and still reach the tag checks.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::string pcm16(std::initializer_list<int16_t> samples) {
  std::string out;
  for (int16_t s : samples) out += le16(static_cast<uint16_t>(s));
  return out;
}

TEST(ParseWav, RefusesWhatIsNoUsableWavFile) {
  struct Case {
    std::string name, bytes, error;
  };
  // Two 16-bit samples: four bytes of audio shared by the refusal cases.
  const std::string data = chunk("data", pcm16({1, 2}));
  for (const Case& c : {
           // "header alone" is 12 bytes and fails the 20-byte check. "format only" ends exactly at
           // the end of the file, leaving fewer than 8 bytes for another chunk header. "short
           // format" has 14 bytes where 16 are needed. "chunk past the end" declares 1000 bytes
           // but only 2 follow.
           Case{"empty", "", "not a WAV file"},
           Case{"no RIFF", "RIFX" + le32(4) + "WAVE" + fmt(1, 1, 16000, 16) + data, "not a WAV file"},
           Case{"no WAVE", "RIFF" + le32(4) + "AVI " + fmt(1, 1, 16000, 16) + data, "not a WAV file"},
           Case{"header alone", riff(""), "the WAV file has no audio in it"},
           Case{"format only", riff(fmt(1, 1, 16000, 16)), "the WAV file has no audio in it"},
           Case{"data first", riff(data + fmt(1, 1, 16000, 16)), "WAV data before its format"},
           Case{"short format", riff(chunk("fmt ", std::string(14, '\0')) + data), "the WAV format chunk is too short"},
           Case{"chunk past the end", riff(fmt(1, 1, 16000, 16) + "data" + le32(1000) + pcm16({1})),
                "a WAV chunk runs past the end of the file"},
           Case{"24-bit", riff(fmt(1, 1, 16000, 24) + data), "WAV format 1 at 24 bits is not supported"},
           Case{"A-law", riff(fmt(6, 1, 8000, 8) + data), "WAV format 6 at 8 bits is not supported"},
           Case{"rate 0", riff(fmt(1, 1, 0, 16) + data), "the WAV file's sample rate is 0"},
       }) {
    Result<WavAudio> wav = parse_wav(c.bytes);
    ASSERT_FALSE(wav) << c.name;
    EXPECT_EQ(wav.error().text(), c.error) << c.name;
  }
}

TEST(ParseWav, ReadsPcmAndFloatAcrossOtherChunks) {
  // A LIST chunk of odd size (with its pad byte) before the audio, stereo
  // 16-bit data with an odd trailing byte.
  const std::string list = chunk("LIST", "abc") + std::string(1, '\0');
  // The LIST chunk sits at offset 12 with its pad byte. The stereo frames (16384, -16384) and
  // (-32768, 0) are expected to become 0 and -0.5, and the trailing "x" is dropped as an odd byte.
  Result<WavAudio> wav = parse_wav(riff(list + fmt(1, 2, 44100, 16) + chunk("data", pcm16({16384, -16384, -32768, 0}) + "x")));
  ASSERT_TRUE(wav) << wav.error().text();
  EXPECT_EQ(wav->rate, 44100u);
  EXPECT_EQ(wav->samples, (std::vector<float>{0.0f, -0.5f}));

  float floats[] = {0.25f, -1.5f};
  std::string body(reinterpret_cast<const char*>(floats), sizeof floats);
  // The format declares 0 channels, so each float becomes its own mono sample.
  Result<WavAudio> f = parse_wav(riff(fmt(3, 0, 8000, 32) + chunk("data", body)));  // 0 channels: mono
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->samples, (std::vector<float>{0.25f, -1.5f}));
  EXPECT_EQ(f->rate, 8000u);
}

TEST(ReadWav, FilesWrittenBySox) {
  TempDir dir;
  const std::string speech = dir.file("speech.wav");
  ASSERT_TRUE(testing::speak_to_wav("photos of the beach", speech));
  struct Case {
    std::vector<std::string> sox_args;
    uint32_t rate;
  };
  // A stereo 16-bit file at 44100 Hz and a 32-bit float file at 16000 Hz, each checked for its
  // rate.
  for (const Case& c : {Case{{"-b", "16", "-r", "44100", "-c", "2"}, 44100}, Case{{"-e", "floating-point", "-b", "32", "-r", "16000"}, 16000}}) {
    const std::string out = dir.file("converted.wav");
    std::vector<std::string> args{speech};
    args.insert(args.end(), c.sox_args.begin(), c.sox_args.end());
    args.push_back(out);
    ASSERT_TRUE(testing::sox(args));
    Result<WavAudio> wav = read_wav(out);
    ASSERT_TRUE(wav) << wav.error().text();
    EXPECT_EQ(wav->rate, c.rate);
    Result<WavAudio> original = read_wav(speech);
    ASSERT_TRUE(original);
    // Duration is samples divided by rate, and it must match the original within 10 ms.
    EXPECT_NEAR(static_cast<double>(wav->samples.size()) / wav->rate,
                static_cast<double>(original->samples.size()) / original->rate, 0.01);
  }
  const std::string deep = dir.file("deep.wav");
  // A plain PCM header (sox would otherwise write the extensible one).
  ASSERT_TRUE(testing::sox({speech, "-b", "24", "-t", "wavpcm", deep}));
  Result<WavAudio> refused = read_wav(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "WAV format 1 at 24 bits is not supported");
}

TEST(ReadWav, UnreadableFileGivesTheSystemsWords) {
  TempDir dir;
  Result<WavAudio> missing = read_wav(dir.file("missing.wav"));
  ASSERT_FALSE(missing);
  // Both the missing file and the directory must fail with the operating system's own message.
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  Result<WavAudio> folder = read_wav(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Is a directory");
}

}  // namespace
}  // namespace morvel::voice
