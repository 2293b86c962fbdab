// The folder the inference runtime is loaded from on first use. Start-up
// chooses it and sets the slot once, before the indexer starts; the runtime
// itself is not loaded at start.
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

// Sets the slot; a second call does nothing and gives false.
bool set_runtime_dir(std::filesystem::path dir);
// The slot's folder, or nullptr while it is unset.
const std::filesystem::path* runtime_dir();

}  // namespace morvel::agent
