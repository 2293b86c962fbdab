#include "agent/voice/voice_helpers.h"

#include <cstdlib>
#include <system_error>

#include "platform/executable.h"

namespace morvel::agent {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> helper_path(const char* variable, std::string_view file_name) {
  if (const char* set = std::getenv(variable)) return fs::path(set);
  auto executable = platform::current_executable();
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path() / file_name;
}

}  // namespace

std::optional<fs::path> wake_helper_path() { return helper_path("MORVEL_WAKE", "morvel-wake"); }
std::optional<fs::path> voice_helper_path() { return helper_path("MORVEL_VOICE", "morvel-voice"); }
std::optional<fs::path> speak_helper_path() { return helper_path("MORVEL_SPEAK", "morvel-speak"); }

bool is_helper_file(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::is_regular_file(*path, ec);
}

void set_helper_library_path(SpawnOptions& command, const fs::path& runtime) {
  std::string value = runtime.string();
  if (value.find(':') != std::string::npos) return;
  if (const char* inherited = std::getenv("LD_LIBRARY_PATH")) value += ":" + std::string(inherited);
  command.set_env.emplace_back("LD_LIBRARY_PATH", std::move(value));
}

}  // namespace morvel::agent
