/*
 * Table tests for parse_voice_options and transcription_threads. Each case lists the arguments and
 * either the expected value of every option or the expected refusal text. When a refusal is
 * expected, the options are not checked.
 */
#include "voice/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvel::voice {
namespace {

TEST(VoiceOptions, CommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> model, wav, vad, runtime;
    bool meter;
    std::optional<std::string> refused;
  };
  // Cases cover a repeated option and a trailing option without a value. They also cover a value
  // that looks like an option, case-exact matching, and invalid UTF-8 in a name, in a value and as
  // a lone lead byte.
  for (const Case& c : {
           Case{{"--model", "m.bin"}, "m.bin", {}, {}, {}, false, {}},
           Case{{"--model", "a", "--model", "b"}, "b", {}, {}, {}, false, {}},
           Case{{"--model"}, {}, {}, {}, {}, false, {}},
           Case{{"--model", "a", "--model"}, {}, {}, {}, {}, false, {}},
           Case{{"--model", "--meter"}, "--meter", {}, {}, {}, false, {}},
           Case{{"--meter", "--model", "missing"}, "missing", {}, {}, {}, true, {}},
           Case{{"--model", "m", "--wav", "w.wav", "--vad", "v.onnx", "--runtime", "rt"}, "m", "w.wav", "v.onnx", "rt", false, {}},
           Case{{"--model", "m", "--Meter"}, {}, {}, {}, {}, false, "unknown argument --Meter"},
           Case{{"--bogus", "\xff"}, {}, {}, {}, {}, false, "unknown argument --bogus"},
           Case{{"--model", "\xff"}, {}, {}, {}, {}, false, "an argument is not valid UTF-8 text"},
           Case{{"\xc3"}, {}, {}, {}, {}, false, "an argument is not valid UTF-8 text"},
       }) {
    VoiceOptions o;
    const std::optional<UsageError> refused = parse_voice_options(c.args, o);
    // Compares the refusal detail as an optional string, so an unexpected refusal and an
    // unexpected success both fail.
    EXPECT_EQ(refused ? std::optional(refused->detail) : std::nullopt, c.refused);
    // A refused parse may leave the options half filled, so they are compared only after success.
    if (refused) continue;
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.wav, c.wav);
    EXPECT_EQ(o.vad, c.vad);
    EXPECT_EQ(o.runtime, c.runtime);
    EXPECT_EQ(o.meter, c.meter);
  }
}

TEST(TranscriptionThreads, AboutHalfTheProcessorsUpToFour) {
  // Negative and zero counts give 1, and from 8 processors on the result stays at 4.
  const std::pair<long, int> cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                        {6, 3}, {7, 3}, {8, 4}, {64, 4}};
  for (auto [online, threads] : cases) EXPECT_EQ(transcription_threads(online), threads) << online;
}

}  // namespace
}  // namespace morvel::voice
