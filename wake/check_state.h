// The second check's part of the listening state: what it needs to turn a
// spotter hit into "heard" or "refused".
#pragma once

#include <filesystem>
#include <optional>

namespace morvel::wake {

struct CheckPart {
  std::optional<std::filesystem::path> guard_model;  // --guard: the transcription model; absent: no check
  bool measuring = false;                             // --wav: the model stays loaded between hits
};

}  // namespace morvel::wake
