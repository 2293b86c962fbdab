// The speech helper's command line and the environment it reads at start:
//   morvel-speak [--models <folder>] [--runtime <folder>] [--text <text>]
//                [--wav <file>] [--speed <number>] [--report-played] | --tone
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morvel::speak {

struct SpeakOptions {
  std::optional<std::string> wav;  // write the speech here instead of playing it
  std::string text;                // speak this instead of reading a line
  bool tone = false;               // play the chime and nothing else
  float speed = 1.0f;              // handed to the speech model
  std::string models;              // the models folder ("" leaves bare file names)
  std::string runtime;             // the folder holding the inference runtime
  bool report_played = false;      // write "played" events
};

// Options match byte for byte and may come in any order; a repeated option
// keeps its last value; one that takes a value takes the next argument
// whatever it is, and as the last argument leaves its default. `args` leaves
// out the program path. Any other argument fails with "unknown argument X".
Result<SpeakOptions> parse_speak_options(std::span<const std::string_view> args);

// The speed of a `--speed` value: whatever it reads as a 32-bit float (an
// optional sign, "inf" and "nan" included) is handed to the model as it
// stands; a value that does not read as one gives 1.0.
float parse_speed(std::string_view value);

// The intra-op thread count of the speech model: MORVEL_SPEAK_THREADS when
// it is an optional "+" and decimal digits whose value fits 64 bits (0
// leaves the choice to the runtime); otherwise half the `online` processors,
// 1 to 4, or 2 when that number is unknown (0 or less). `variable` is null
// when unset.
uint64_t speak_threads(const char* variable, long online);

// The count for this process, from its environment and processors, as the
// runtime takes it. A count beyond the runtime's reach fails with "setting
// inference threads" (the runtime refuses other counts itself).
Result<int> speak_threads_here();

}  // namespace morvel::speak
