// Test material made at test time from real tools: speech spoken by
// espeak-ng and converted by sox, and stand-in models written by the Python
// scripts beside this file where no real model file can be had.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::voice::testing {

// A sentence spoken by espeak-ng, as interleaved 16-bit samples at `rate`
// with `channels` channels (the same voice on each).
Result<std::vector<int16_t>> spoken(const std::string& text, uint32_t rate, uint32_t channels,
                                    const std::filesystem::path& scratch);

// Runs sox with `args` (its full argument list), for WAV files of any kind.
Result<void> sox(const std::vector<std::string>& args);

// Writes a sentence spoken by espeak-ng to `wav` (its own 22050 Hz, 16-bit mono).
Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav);

// A tiny random-weight whisper model file. Each of `words` is one token of
// its vocabulary (" word"), each of `not_words` is not.
Result<void> make_tiny_whisper(const std::filesystem::path& out, const std::vector<std::string>& words = {},
                               const std::vector<std::string>& not_words = {});

// A small voice-activity model: "energy" (our layout, probability following
// the window's level), "other-layout", "small-state" or "no-prob".
Result<void> make_vad_model(const std::string& kind, const std::filesystem::path& out);

}  // namespace morvel::voice::testing
