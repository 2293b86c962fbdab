/*
 * Picks the inference runtime folder: "runtime" beside the executable wins only when the runtime
 * library file is there; otherwise it is the models folder's "runtime".
 */
#include "agent/index/runtime_dir.h"

#include <system_error>

#include "platform/runtime_library.h"

namespace morvel::agent {

bool runtime_library_in(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return std::filesystem::is_regular_file(dir / platform::kRuntimeLibraryName, ec);
}

std::filesystem::path choose_runtime_dir(const std::optional<std::filesystem::path>& executable,
                                         const std::filesystem::path& models) {
  if (executable) {
    auto beside = executable->parent_path() / "runtime";
    if (runtime_library_in(beside)) return beside;
  }
  return models / "runtime";
}

}  // namespace morvel::agent
