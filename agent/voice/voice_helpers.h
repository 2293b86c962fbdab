// Where the voice helpers are found and the library path they start with.
//
//   auto helper = voice_helper_path();
//   if (!is_helper_file(helper)) ... the helper is missing ...
//   set_helper_library_path(command, runtime_folder);
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/process.h"

namespace morvel::agent {

// Each helper by its variable (MORVEL_WAKE, MORVEL_VOICE, MORVEL_SPEAK)
// whatever its value, an empty one included; else by its file name beside
// the agent's executable; none when that cannot be had. The file is not
// looked at: see `is_helper_file`.
std::optional<std::filesystem::path> wake_helper_path();
std::optional<std::filesystem::path> voice_helper_path();
std::optional<std::filesystem::path> speak_helper_path();

// Whether a located helper can be started: a path naming a regular file
// (through symbolic links). Anything else counts as a missing helper.
bool is_helper_file(const std::optional<std::filesystem::path>& path);

// Sets LD_LIBRARY_PATH in the command to the runtime folder followed by every
// entry of the agent's own value (empty ones kept). A runtime folder whose
// path holds ":" cannot be one entry, so then the child inherits the agent's
// value unchanged.
void set_helper_library_path(SpawnOptions& command, const std::filesystem::path& runtime);

}  // namespace morvel::agent
