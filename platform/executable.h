// The running program's own path, as the operating system reports it. The
// agent finds its helpers, the window program and the bundled models beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace morvel::platform {

// The absolute path of the running executable; nothing when the system cannot
// tell it.
std::optional<std::filesystem::path> current_executable();

}  // namespace morvel::platform
