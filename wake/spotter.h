// The keyword spotter behind a small interface: sherpa-onnx's streaming
// transducer in the helper, a scripted stand-in in tests of the listening
// loop's timing. One stream at a time; the loop replaces it when speech
// ends and resets its keyword state after each hit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct SherpaOnnxOnlineModelConfig;

namespace morvel::wake {

struct KeywordResult {
  std::string keyword;  // the label of the line that fired; empty when none did
  std::string json;     // the library's JSON text of the result
};

class Spotter {
 public:
  virtual ~Spotter() = default;
  // 16 kHz samples into the current stream.
  virtual void accept(std::span<const float> samples) = 0;
  virtual bool ready() = 0;
  virtual void decode() = 0;
  virtual std::optional<KeywordResult> result() = 0;
  // Clears the keyword state of the current stream after a hit.
  virtual void reset() = 0;
  // A new stream replaces the current one.
  virtual void new_stream() = 0;
};

// The transducer's files in the spotter folder, shared with enrolment's
// recogniser.
struct SpotterFiles {
  std::filesystem::path encoder, decoder, joiner, tokens;
};

// For "encoder", "decoder" and "joiner" in turn: the folder's entries whose
// names start with the prefix, contain "chunk-16" and end with ".onnx",
// those ending ".int8.onnx" first, else the listing's order. Error: "no
// encoder model in <folder>" (likewise decoder, joiner), also when the
// folder cannot be listed. The token table is "tokens.txt" there.
Result<SpotterFiles> find_spotter_files(const std::filesystem::path& folder);

// The transducer part of the library's config for `files`, one thread on
// the CPU; the strings stay owned by `files`.
::SherpaOnnxOnlineModelConfig transducer_config(const SpotterFiles& files);

struct SpotterSettings {
  float threshold = 0.25f;
  float score = 1.0f;
  int32_t paths = 4;
};

// Every token of every keyword line must be in the token table, and every
// ":" or "#" setting must read as a number: the library ends the process on
// a line it cannot encode. The error names the first line that fails.
Result<void> check_keyword_text(std::string_view keywords, std::string_view token_table);

// sherpa-onnx's keyword spotter over `files`, listening for the lines of
// `keywords`. Error: "the keyword spotter would not load" (with the reason,
// when one is known, as its cause).
Result<std::unique_ptr<Spotter>> load_spotter(const SpotterFiles& files, const SpotterSettings& settings,
                                              const std::string& keywords);

}  // namespace morvel::wake
