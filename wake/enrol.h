// Enrolling a wake phrase of the user's own: three takes of the phrase, the
// spotter's pieces and the transcription model's spellings of each.
#pragma once

#include <filesystem>
#include <string>

#include "wake/options.h"

namespace morvel::wake {

// Writes the enrolment's events and returns; a fatal problem ends the
// process with "failed".
void enrol_phrase(const WakeOptions& options, const std::filesystem::path& spotter_folder, const std::string& phrase);

}  // namespace morvel::wake
