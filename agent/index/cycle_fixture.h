// Real folders, a real index and the real folder watcher, for tests that run
// indexing cycles one by one on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "agent/index/index_cycle.h"
#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"

namespace morvel::agent {

// How a cycle learns of the changes: by walking every folder, as when the
// agent starts after they were made, or from the watcher's paths, as while
// it runs.
enum class CycleMode { Walk, Watcher };
inline void PrintTo(CycleMode mode, std::ostream* out) {
  *out << (mode == CycleMode::Walk ? "by a walk" : "by the watcher");
}
inline const char* test_name_suffix(CycleMode mode) { return mode == CycleMode::Walk ? "ByAWalk" : "ByTheWatcher"; }

class CycleFixture : public db::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    watch = make_folder_watch(wake.first, watch_options);
    ASSERT_TRUE(watch.system) << watch.absent_because->text();
    config = {path(), dir.path() / "cache", dir.path() / "models", std::nullopt};
  }

  Result<void> cycle(bool walk_all) { return run_index_cycle(conn, config, control, phase, watch, walk_all); }

  // Waits (at most 20 s) until the watcher has reported the path.
  void wait_for_change(const std::filesystem::path& path) {
    using namespace std::chrono_literals;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(watch.changes->mutex);
        if (watch.changes->paths.contains(path)) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the watcher did not report " << path;
  }

  // A cycle of that kind; the watcher's once every event so far has reached
  // its set: events of one watcher come in order, so a marker file written
  // now into `watched`, a watched folder, is reported last.
  Result<void> cycle_after_events(CycleMode mode, const std::filesystem::path& watched) {
    if (mode == CycleMode::Watcher) {
      const std::filesystem::path marker = watched / ("marker-" + std::to_string(markers++) + ".txt");
      std::ofstream(marker) << "x";
      wait_for_change(marker);
    }
    return cycle(mode == CycleMode::Walk);
  }

  platform::FolderEventsOptions watch_options;
  std::pair<IndexerWakeSender, IndexerWakeReceiver> wake = make_channel<IndexerWake>();
  FolderWatch watch;
  IndexerConfig config;
  IndexControl control;
  IndexPhase phase;
  testing::LogCapture log;
  int markers = 0;
};

}  // namespace morvel::agent
