// The five C functions, called through the public header and the built
// shared library, as the wake helper calls them.
#include "echo/morvel_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "echo/testing/synthetic_echo.h"

namespace {

using morvel::echo::testing::power;
using morvel::echo::testing::SyntheticEcho;

// The deleter lets Echo release handles through the library's own free function.
struct Free {
  void operator()(EchoHandle* h) const { morvel_echo_free(h); }
};
using Echo = std::unique_ptr<EchoHandle, Free>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool all_finite(const float* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(s[i])) return false;
  return true;
}

// The values passed in are ratios of powers, hence 10 · log10. For example, a ratio of 100 is 20
// dB.
double decibels(double ratio) { return 10.0 * std::log10(ratio); }

TEST(EchoNew, AcceptsOnlyThePartsCombinations) {
  struct Case {
    int rate, linear;
    bool handle;
  };
  // `linear` is an int, so -3 counts as nonzero. The last case expects it to be treated as linear,
  // which 16000 accepts.
  for (const Case& c : {Case{16000, 1, true}, Case{16000, 0, true}, Case{32000, 0, true},
                        Case{48000, 0, true}, Case{32000, 1, false}, Case{48000, 1, false},
                        Case{44100, 0, false}, Case{8000, 0, false}, Case{0, 0, false},
                        Case{-16000, 0, false}, Case{16000, -3, true}}) {
    Echo echo(morvel_echo_new(c.rate, c.linear));
    EXPECT_EQ(echo != nullptr, c.handle) << c.rate << " linear " << c.linear;
  }
}

TEST(EchoNullArguments, AreRefusedWithoutHarm) {
  morvel_echo_free(nullptr);
  Echo echo(morvel_echo_new(16000, 0));
  ASSERT_TRUE(echo);
  float frame[160] = {};
  EXPECT_EQ(morvel_echo_render(nullptr, frame), -1);
  EXPECT_EQ(morvel_echo_render(echo.get(), nullptr), -1);
  EXPECT_EQ(morvel_echo_capture(nullptr, frame), -1);
  EXPECT_EQ(morvel_echo_capture(echo.get(), nullptr), -1);
  EXPECT_EQ(morvel_echo_set_delay(nullptr, 10), -1);
  // The handle still works afterwards.
  EXPECT_EQ(morvel_echo_render(echo.get(), frame), 0);
  EXPECT_EQ(morvel_echo_capture(echo.get(), frame), 0);
}

TEST(EchoRender, NeverWritesTheFarBuffer) {
  for (int rate : {16000, 32000, 48000}) {
    Echo echo(morvel_echo_new(rate, 0));
    ASSERT_TRUE(echo);
    SyntheticEcho source(rate, 20);
    const std::size_t n = source.frame_length();
    // A guard after the frame shows nothing past it is touched either.
    std::vector<float> far(n + 8, 0.25f), mic(n);
    for (int f = 0; f < 50; ++f) {
      source.next(far.data(), mic.data());
      // A NaN in frame 10 checks that the non-finite path also leaves the caller's buffer
      // unwritten and still returns 0.
      if (f == 10) far[3] = kNaN;
      const std::vector<float> before = far;
      ASSERT_EQ(morvel_echo_render(echo.get(), far.data()), 0);
      ASSERT_EQ(std::memcmp(before.data(), far.data(), far.size() * sizeof(float)), 0)
          << rate << " Hz, frame " << f;
      ASSERT_EQ(morvel_echo_capture(echo.get(), mic.data()), 0);
    }
  }
}

// This build's canceller has no linear output: a linear handle answers as a
// plain one does, every capture succeeds and exactly one frame is written.
TEST(EchoCapture, LinearHandleGivesThePlainOutput) {
  Echo linear(morvel_echo_new(16000, 1)), plain(morvel_echo_new(16000, 0));
  ASSERT_TRUE(linear && plain);
  SyntheticEcho source(16000, 60);
  constexpr float kGuard = 12345.0f;
  for (int f = 0; f < 300; ++f) {
    float far[160];
    // 170 samples are 160 for the frame plus 10 guards, all prefilled with kGuard. Only the first
    // 160 are overwritten by the source.
    std::array<float, 170> a, b;
    a.fill(kGuard);
    source.next(far, a.data());
    b = a;
    ASSERT_EQ(morvel_echo_render(linear.get(), far), 0);
    ASSERT_EQ(morvel_echo_render(plain.get(), far), 0);
    const std::array<float, 170> input = a;
    ASSERT_EQ(morvel_echo_capture(linear.get(), a.data()), 0) << "frame " << f;
    ASSERT_EQ(morvel_echo_capture(plain.get(), b.data()), 0) << "frame " << f;
    ASSERT_EQ(a, b) << "frame " << f;
    for (std::size_t i = 160; i < a.size(); ++i) ASSERT_EQ(a[i], kGuard);
    // After 50 frames (0.5 s), the output must differ from the input, which shows that capture
    // changed it rather than passing it through.
    if (f > 50) {
      ASSERT_NE(std::memcmp(a.data(), input.data(), 160 * sizeof(float)), 0);
    }
  }
}

TEST(EchoCapture, HighPassFilterRemovesConstantInput) {
  Echo echo(morvel_echo_new(16000, 0));
  ASSERT_TRUE(echo);
  const float silence[160] = {};
  float frame[160];
  float peak = 0;
  // f runs from 0 to 300, so 301 frames are processed, and only the last one is measured.
  for (int f = 0; f <= 300; ++f) {
    std::fill(std::begin(frame), std::end(frame), 0.3f);
    ASSERT_EQ(morvel_echo_render(echo.get(), silence), 0);
    ASSERT_EQ(morvel_echo_capture(echo.get(), frame), 0);
    if (f == 300)
      for (float s : frame) peak = std::max(peak, std::abs(s));
  }
  EXPECT_LT(peak, 0.001f) << "after 3 s of 0.3 with a silent far end";
}

TEST(EchoCapture, NearSpeechPassesWhileTheFarEndIsSilent) {
  Echo echo(morvel_echo_new(16000, 0));
  ASSERT_TRUE(echo);
  const float silence[160] = {};
  double in = 0, out = 0;
  for (int f = 0; f < 300; ++f) {
    float frame[160];
    for (int i = 0; i < 160; ++i)
      frame[i] = 0.1f * std::sin(2.0 * std::numbers::pi * 440.0 * (f * 160 + i) / 16000.0);
    const double p = power(frame, 160);
    ASSERT_EQ(morvel_echo_render(echo.get(), silence), 0);
    ASSERT_EQ(morvel_echo_capture(echo.get(), frame), 0);
    if (f >= 10) {  // after the first 100 ms
      in += p;
      out += power(frame, 160);
    }
  }
  // A ratio within 1 dB of 0 means the near-end tone keeps about its power while no echo is
  // present.
  EXPECT_NEAR(decibels(out / in), 0.0, 1.0);
}

// The wake helper never reports a delay; echoes from 20 to 120 ms late must
// still be cancelled.
TEST(EchoCapture, CancelsEchoesAtUnreportedDelays) {
  for (int delay : {20, 60, 120}) {
    Echo echo(morvel_echo_new(16000, 0));
    ASSERT_TRUE(echo);
    SyntheticEcho source(16000, delay);
    double in = 0, out = 0;
    for (int f = 0; f < 1000; ++f) {  // 10 s
      float far[160], mic[160];
      source.next(far, mic);
      const double p = power(mic, 160);
      ASSERT_EQ(morvel_echo_render(echo.get(), far), 0);
      ASSERT_EQ(morvel_echo_capture(echo.get(), mic), 0);
      ASSERT_TRUE(all_finite(mic, 160)) << delay << " ms, frame " << f;
      if (f >= 500) {
        in += p;
        out += power(mic, 160);
      }
    }
    // Only the last 5 s (frames 500 to 999) count. At least 20 dB means the output power is at
    // most 1/100 of the microphone's.
    EXPECT_GE(decibels(in / out), 20.0) << "echo return-loss enhancement at " << delay << " ms";
  }
}

TEST(EchoCapture, NonFiniteInputDoesNotSpoilTheCanceller) {
  struct Case {
    const char* name;
    bool in_far;
    float value;
  };
  for (const Case& c : {Case{"NaN on the microphone", false, kNaN}, Case{"NaN in the far end", true, kNaN},
                        Case{"infinity on the microphone", false, -kInf}}) {
    Echo echo(morvel_echo_new(16000, 0));
    ASSERT_TRUE(echo);
    SyntheticEcho source(16000, 20);
    for (int f = 0; f < 400; ++f) {
      float far[160], mic[160];
      source.next(far, mic);
      // A single bad sample at index 57 of frame 100 lands in either buffer. Capture must still
      // return 0, and every later frame must stay finite.
      if (f == 100) (c.in_far ? far : mic)[57] = c.value;
      ASSERT_EQ(morvel_echo_render(echo.get(), far), 0) << c.name;
      ASSERT_EQ(morvel_echo_capture(echo.get(), mic), 0) << c.name << ", frame " << f;
      ASSERT_TRUE(all_finite(mic, 160)) << c.name << ", frame " << f;
    }
  }
}

// An echo with no noise at all drives 0.3's canceller to NaN now and then.
// Such a frame comes back as it went in, with -1, and the next ones are
// processed again.
TEST(EchoCapture, FrameTheCancellerSpoilsComesBackUnprocessed) {
  Echo echo(morvel_echo_new(16000, 0));
  ASSERT_TRUE(echo);
  // A fixed seed makes the run repeatable, so whether a frame is refused does not change between
  // runs.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // The delay line holds 321 samples. Each sample is written at head, then head moves on, and the
  // microphone reads the new head. That slot was last written 320 samples earlier, which is 20 ms
  // at 16 kHz, scaled by 0.6 with no noise added.
  std::vector<float> line(16 * 20 + 1, 0.0f);
  std::size_t head = 0;
  int refused = 0, processed_after = 0;
  for (int f = 0; f < 500; ++f) {
    float far[160], mic[160];
    for (int i = 0; i < 160; ++i) {
      far[i] = line[head] = noise(random);
      head = (head + 1) % line.size();
      mic[i] = 0.6f * line[head];
    }
    float input[160];
    std::memcpy(input, mic, sizeof mic);
    ASSERT_EQ(morvel_echo_render(echo.get(), far), 0);
    const int code = morvel_echo_capture(echo.get(), mic);
    ASSERT_TRUE(code == 0 || code == -1) << code;
    ASSERT_TRUE(all_finite(mic, 160)) << "frame " << f;
    if (code == -1) {
      ++refused;
      // A refused frame must match the saved input byte for byte.
      ASSERT_EQ(std::memcmp(mic, input, sizeof mic), 0) << "frame " << f;
    } else if (refused > 0) {
      ++processed_after;
    }
  }
  EXPECT_GT(refused, 0) << "the noiseless echo no longer upsets the canceller; find another";
  EXPECT_GT(processed_after, 0);
}

TEST(EchoSetDelay, ClampsToWhatTheModuleAccepts) {
  struct Case {
    int ms, code;
  };
  Echo echo(morvel_echo_new(16000, 0));
  ASSERT_TRUE(echo);
  SyntheticEcho source(16000, 20);
  for (const Case& c : {Case{0, 0}, Case{120, 0}, Case{500, 0}, Case{501, -13}, Case{-1, -13},
                        Case{std::numeric_limits<int>::max(), -13}, Case{std::numeric_limits<int>::min(), -13}}) {
    EXPECT_EQ(morvel_echo_set_delay(echo.get(), c.ms), c.code) << c.ms;
    float far[160], mic[160];
    source.next(far, mic);
    ASSERT_EQ(morvel_echo_render(echo.get(), far), 0);
    EXPECT_EQ(morvel_echo_capture(echo.get(), mic), 0) << "after a delay of " << c.ms;
  }
}

TEST(EchoLibrary, ExportsExactlyTheFiveFunctions) {
  // --defined-only leaves out symbols the library imports, so only what it defines and exports is
  // listed.
  const std::string command = std::string("nm -D --defined-only ") + MORVEL_ECHO_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // Lines with fewer than three fields are skipped.
    if (name.empty()) continue;
    names.insert(type + " " + name);
  }
  // A nonzero status from pclose means nm itself failed, so the set would be unreliable.
  ASSERT_EQ(pclose(pipe), 0) << command;
  // The five functions and nothing else: no symbol of the canceller
  // underneath, and no data (the option keys it shares with the module's
  // library are that library's own).
  const std::set<std::string> expected = {"T morvel_echo_capture", "T morvel_echo_free", "T morvel_echo_new",
                                          "T morvel_echo_render", "T morvel_echo_set_delay"};
  EXPECT_EQ(names, expected);
}

}  // namespace
