/*
 * Tracks which model groups are being fetched, under the set's mutex, so only one fetch of a group
 * runs at a time, and starts each fetch on a detached thread.
 */
#include "agent/index/model_downloads.h"

#include <system_error>
#include <thread>

#include "core/fault.h"

namespace morvel::agent {

bool begin_model_download(DownloadSet& downloads, const std::string& group) {
  std::lock_guard lock(downloads.lock);
  return downloads.groups.insert(group).second;
}

void end_model_download(DownloadSet& downloads, const std::string& group) {
  std::lock_guard lock(downloads.lock);
  downloads.groups.erase(group);
}

bool is_downloading(DownloadSet& downloads, const std::string& group) {
  std::lock_guard lock(downloads.lock);
  return downloads.groups.contains(group);
}

void spawn_model_fetch(std::function<void(const ModelFetch&)> fetch, ModelFetch job) {
  try {
    std::thread([fetch = std::move(fetch), job = std::move(job)] {
      fetch(job);
      // This runs whatever the body did; erasing a group that fetch_models already took out of the
      // set changes nothing.
      end_model_download(*job.downloads, job.group);
    }).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace morvel::agent
