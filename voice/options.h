// The helper's command line:
//   morvel-voice --model <file> [--wav <file>] [--vad <file> --runtime <folder>] | --meter
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvel::voice {

inline constexpr std::string_view kUsage = "morvel-voice --model <file> [--wav <file>] | --meter";

struct VoiceOptions {
  std::optional<std::string> model;    // the transcription model file
  std::optional<std::string> wav;      // transcribe this file instead of recording
  std::optional<std::string> vad;      // the voice-activity model
  std::optional<std::string> runtime;  // the folder holding the inference runtime
  bool meter = false;                  // run the level meter
};

// A refused command line: the detail of the "usage" failure.
struct UsageError {
  std::string detail;
};

// Options match by exact text; one that takes a value takes the next
// argument whatever it is, and as the last argument is left absent; a
// repeated option keeps its last value. `args` leaves out the program path.
// Every argument must be UTF-8 text.
std::optional<UsageError> parse_voice_options(std::span<const std::string_view> args, VoiceOptions& options);

// Transcription threads for `online` processors (0 when unknown): about half,
// between 1 and 4.
int transcription_threads(long online);

}  // namespace morvel::voice
