// Real folders, a real index and the real folder watcher, for tests that run
// indexing cycles one by one on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/index/index_cycle.h"
#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"

namespace morvel::agent {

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

  platform::FolderEventsOptions watch_options;
  std::pair<IndexerWakeSender, IndexerWakeReceiver> wake = make_channel<IndexerWake>();
  FolderWatch watch;
  IndexerConfig config;
  IndexControl control;
  IndexPhase phase;
  testing::LogCapture log;
};

}  // namespace morvel::agent
