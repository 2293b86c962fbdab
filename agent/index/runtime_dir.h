// Where start-up looks for the inference runtime; it hands the folder to
// scan::set_runtime_folder once, before the indexer starts. The runtime
// itself is loaded on first use.
#pragma once

#include <filesystem>
#include <optional>

namespace morvel::agent {

// "runtime" beside the executable when the runtime library is a regular file
// there (a packaged application), else "runtime" in the models folder.
std::filesystem::path choose_runtime_dir(const std::optional<std::filesystem::path>& executable,
                                         const std::filesystem::path& models);

// Whether the runtime library is a regular file in `dir`.
bool runtime_library_in(const std::filesystem::path& dir);

}  // namespace morvel::agent
