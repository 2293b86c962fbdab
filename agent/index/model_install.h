// Model files reach the models folder two ways: start-up expands what is
// missing from the archive that ships with the application, and a client
// fetches a group on request (agent/model_fetch.h). Both write each file
// under a part name of its own (scan/part_file.h), check it against the
// catalogue and only then rename it, so a file under its catalogue name is
// always whole and right. Progress and outcome reach clients as "models"
// events; when files arrived the indexer is told to look again.
//
//   if (auto expansion = start_models_expansion({archive, models, out, wake, installing}))
//     services keep *expansion and join it at shutdown;
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/index_control.h"
#include "proto/message.h"
#include "scan/models.h"

namespace morvel::agent {

// Publishes the event "models": {"bundle", "error" (null when none),
// "received", "state", "total"}, keys in byte order. A closed channel drops
// it silently.
void publish_models_event(const proto::OutputSender& out, std::string_view group, std::string_view state,
                          uint64_t received, uint64_t total, const std::optional<std::string>& error);

// What the expansion thread is handed.
struct ModelsExpansion {
  std::filesystem::path archive;  // the "models.tar.zst" that ships with the application
  std::filesystem::path models;
  proto::OutputSender out;
  IndexerWakeSender wake;
  // True while the expansion runs ("installingModels" of the status).
  std::shared_ptr<std::atomic<bool>> installing;
  const scan::ModelCatalogue* catalogue = &scan::builtin_catalogue();
};

// The expansion thread's body: installs every catalogue file that is
// missing and that the archive holds, by the last component of its entries'
// paths, each bounded by its size and checked by its digest. Part files of
// ended processes are cleared first. When files were installed it logs how
// many, publishes the "models" event "installed" and wakes the indexer; the
// first failure ends it with one ERROR and no event, what was placed
// staying. Clears the installing flag on every way out.
void expand_models_archive(const ModelsExpansion& job);

// The models archive that ships with the application: MORVEL_BUNDLED_MODELS when
// set; else the first regular file among "models.tar.zst" beside the
// executable and "Resources/models.tar.zst" in the executable folder's parent;
// else the bare name "models.tar.zst".
std::filesystem::path bundled_models_archive();
std::filesystem::path bundled_models_archive_for(const std::optional<std::filesystem::path>& executable,
                                                 const char* morvel_bundled_models);

// Start-up's step: when `models_incomplete` (archive, models) is true, sets
// the installing flag and runs `expand_models_archive` on a thread named
// "models", which it returns; none when nothing is to be expanded.
std::optional<std::thread> start_models_expansion(ModelsExpansion job);

}  // namespace morvel::agent
