// Listening: the set-up (spotter, speech gate, echo canceller, the second
// check's phrases), then the live loop over the microphone or, with --wav,
// the measuring driver over recorded files. Both end the process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wake/listener.h"
#include "wake/options.h"
#include "wake/phrases.h"

namespace morvel::wake {

struct ListenPlan {
  std::filesystem::path spotter_folder;
  std::string keywords;              // the keyword text for the spotter
  std::vector<std::string> phrases;  // the phrases listened for, normalised
  EnrolmentSet enrolment;
};

[[noreturn]] void listen_for_phrases(const WakeOptions& options, const ListenPlan& plan);

// The measuring mode over the prepared state: every readable file of the
// list in turn, its events with "file" and "at", and "measured" at the end
// of a list of two files or more.
void measure(ListenerState& state, const WakeOptions& options);

// The files `--wav` names: the folder's ".wav" files (not ".far.wav"),
// sorted, or the path alone when it is no folder.
std::vector<std::filesystem::path> measured_files(const std::filesystem::path& path);

}  // namespace morvel::wake
