// The model groups being fetched on request, and what fetchModels needs of
// the model catalogue and the fetcher. The catalogue and the fetch itself
// belong to the indexing service; the handler reaches them through
// `ModelServices`, whose members stay unset while that service is not part
// of the build.
#pragma once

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
#include "proto/message.h"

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

// What one fetch thread is handed; its own copies.
struct ModelFetch {
  std::filesystem::path models;
  std::string group;
  std::shared_ptr<DownloadSet> downloads;
  proto::OutputSender out;
  IndexerWakeSender wake;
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
