/*
 * Runs the indexer and idle-release loops until their shared control reports stopping, and finds
 * the bundled models archive in a fixed order: an explicit path first, then beside the executable,
 * then in a Resources folder next to the executable's folder.
 */
#include "agent/indexer.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/executable.h"

namespace morvel::agent {

void indexer_thread(IndexerInputs in) {
  while (!in.control->is_stopping()) {
    // Waits at most stop_check, so a stop is noticed within that interval even when no wake ever
    // arrives.
    auto next = in.wake.recv_for(in.stop_check);
    if (next.closed) return;
    // A wake asks for a cycle; cycles come with the indexing passes.
  }
}

void idle_release_thread(IdleReleaseInputs in) {
  while (!in.control->is_stopping()) std::this_thread::sleep_for(in.tick);
}

std::filesystem::path bundled_models_archive_for(const std::optional<std::filesystem::path>& executable,
                                                 const char* morvel_bundled_models) {
  constexpr const char* kArchive = "models.tar.zst";
  if (morvel_bundled_models) return morvel_bundled_models;
  if (executable) {
    const auto folder = executable->parent_path();
    std::error_code ec;
    // Errors from is_regular_file land in ec, so an unreadable candidate counts as absent.
    for (const auto& candidate : {folder / kArchive, folder.parent_path() / "Resources" / kArchive})
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  // The bare name, resolved against the working directory.
  return kArchive;
}

std::filesystem::path bundled_models_archive() {
  return bundled_models_archive_for(platform::current_executable(), std::getenv("MORVEL_BUNDLED_MODELS"));
}

}  // namespace morvel::agent
