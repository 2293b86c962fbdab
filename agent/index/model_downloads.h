// The model groups being fetched on request, and what fetchModels needs of
// the model catalogue and the fetcher. The catalogue and the fetch itself
// belong to the indexing service; the handler reaches them through
// `ModelServices`, whose members stay unset while that service is not part
// of the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/index_control.h"
#include "proto/output.h"
#include "scan/models.h"

namespace morvel::agent {

// The groups whose fetch is running.
struct DownloadSet {
  std::mutex lock;  // "downloads"
  std::set<std::string> groups;
};

// Adds the group; false when a fetch of it is already running.
bool begin_model_download(DownloadSet& downloads, const std::string& group);
// Takes the group out again when its fetch has ended, well or not.
void end_model_download(DownloadSet& downloads, const std::string& group);
bool is_downloading(DownloadSet& downloads, const std::string& group);

// One model group of the catalogue as fetchModels sees it in the models folder.
struct ModelGroupInfo {
  std::string name;
  bool needs_runtime = false;  // its models run in the inference runtime
  bool present = false;        // every file of the group is in the models folder
  uint64_t bytes_missing = 0;  // catalogue sizes of the files not yet there
};

// How long a model download may take to connect and how slow it may get.
// The defaults are the product's; tests shorten them and trust their own
// certificate authority.
struct FetchLimits {
  std::chrono::milliseconds connect{30'000};
  // Abandoned once it stays below `low_speed_bytes` a second for `low_speed_time`.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::string ca_file = {};  // a PEM file of authorities trusted instead of the system's; empty: the system's
};

// What one fetch thread is handed; its own copies.
struct ModelFetch {
  std::filesystem::path models;
  std::string group;
  std::shared_ptr<DownloadSet> downloads;
  proto::OutputSender out;
  IndexerWakeSender wake;
  // Starts wake listening again once voice models arrived: with force false
  // after "wake", true after "voice". Unset: nothing to start.
  std::function<void(bool force)> listen_after_models = {};
  const scan::ModelCatalogue* catalogue = &scan::builtin_catalogue();
  FetchLimits limits = {};
};

struct ModelServices {
  // The group of exactly that name ("content", "text", "voice", "wake",
  // "speech", "faces") in the models folder, or none for any other text.
  std::function<std::optional<ModelGroupInfo>(std::string_view name, const std::filesystem::path& models)>
      model_group;
  // Whether the inference runtime library is in its folder.
  std::function<bool()> runtime_library_present;
  // Body of a fetch thread: fetches the group's missing files, publishes
  // "models" events and wakes the indexer when files arrived.
  std::function<void(const ModelFetch&)> fetch_models;
};

// Starts a detached thread running `fetch` for the job; the group leaves the
// download set when the body returns, whatever it did.
void spawn_model_fetch(std::function<void(const ModelFetch&)> fetch, ModelFetch job);

}  // namespace morvel::agent
