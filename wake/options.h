// The wake helper's command line. Options are matched by their exact text;
// one that takes a value takes the next argument whatever it looks like; a
// repeated option keeps its last value except --phrase, whose values add
// up; an option left without its value (the last argument) stays absent.
//
//   WakeOptions o;
//   if (auto refused = parse_wake_options(args, o)) fail_with_reason("usage", refused->detail);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::wake {

// The spotter's folder inside the models folder.
inline constexpr std::string_view kSpotterFolder = "kws-gigaspeech-3.3M";

struct WakeOptions {
  std::string models;                       // --models; empty means the current folder
  std::optional<std::string> kws;           // --kws: the spotter folder itself
  std::vector<std::string> phrases;         // --phrase, in the order given
  std::optional<std::string> guard;         // --guard: the transcription model of the second check
  std::optional<std::string> enrolment;     // --enrolment: the enrolled phrases as JSON
  std::optional<std::string> enrol;         // --enrol: the phrase to enrol
  std::optional<std::string> check;         // --check: the phrase to check
  std::optional<std::string> keywords;      // --keywords: a ready-made keyword file
  std::optional<std::string> wav;           // --wav: a file or folder to measure
  bool ungated = false;                     // --ungated (measuring): every window is speech
  bool no_far = false;                      // --no-far (measuring): far companions are not read

  // The spotter settings: a value that parses is taken as it stands; one
  // that does not gives the default, which depends on --guard alone. A
  // negative number of paths is refused.
  float threshold = 0.25f;
  float score = 1.0f;
  int32_t paths = 4;

  std::filesystem::path spotter_folder() const;
  std::filesystem::path models_folder() const { return models; }
};

struct UsageError {
  std::string detail;
};

// Fills `options` from the arguments after the program's path.
std::optional<UsageError> parse_wake_options(std::span<const std::string_view> args, WakeOptions& options);

// An optional sign and decimal digits that fit 32 bits.
std::optional<int32_t> parse_integer(std::string_view text);

}  // namespace morvel::wake
