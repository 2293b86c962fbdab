// Test and benchmark material for the speech helper: stand-ins for the speech
// model written by the Python script beside this file (the real model cannot
// be had here), the real voice file, small pronouncing dictionaries, and a
// models folder holding them under the names the helper reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/error.h"

namespace morvel::speak::testing {

// "speech" (the model's inputs and output: a 440 Hz sine of
// floor(600 * (n + 2) / speed) samples with style[0] as its amplitude),
// "other-output" (no "waveform") or "int-output" (an int64 "waveform").
Result<void> make_kokoro_standin(const std::string& kind, const std::filesystem::path& out);

// A dictionary file of plain entries.
Result<void> write_dictionary(const std::filesystem::path& path, const std::map<std::string, std::string>& words);

// A generated dictionary of `count` made-up words with phonemes of the
// model's alphabet, as the files' JSON text; the same for the same seed.
std::string generated_dictionary(std::size_t count, unsigned seed);

// A models folder made afresh: the stand-in model, the real voice file and the two
// dictionaries holding `words`.
Result<void> make_models_folder(const std::filesystem::path& folder, const std::map<std::string, std::string>& words);

}  // namespace morvel::speak::testing
