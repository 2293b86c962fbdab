/*
 * Finds the running program's path by reading the /proc/self/exe link, giving nothing when the
 * read fails or is empty.
 */
#include "platform/executable.h"

#include <system_error>

namespace morvel::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace morvel::platform
