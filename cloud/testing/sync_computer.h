// One computer of an account for the sync tests: its own secret store, a
// cloud state signed in at the fake (session, token, registered device), and
// a sync worker's context whose published views are recorded. Event streams
// reconnect after 20 ms instead of seconds.
//
//   FakeCloud fake;
//   fake.add_account("ada@example.com");
//   SyncComputer a(fake, "ada@example.com");
//   ASSERT_TRUE(acquire_data_key(*a.ctx));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/pairing.h"
#include "cloud/sync_context.h"
#include "cloud/sync_request.h"
#include "cloud/sync_worker.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {

// How failed expectations show a stop and an outcome.
inline void PrintTo(const SyncStop& stop, std::ostream* out) {
  static constexpr const char* kKinds[] = {"signedOut", "waitingForPairing", "offline", "failed"};
  *out << kKinds[static_cast<int>(stop.kind)];
  if (!stop.text.empty()) *out << " \"" << stop.text << '"';
}
inline void PrintTo(const SyncResult<void>& outcome, std::ostream* out) {
  if (outcome) *out << "nothing (go on)";
  else PrintTo(outcome.error(), out);
}

}  // namespace morvel::cloud

namespace morvel::cloud::testing {

// Event-stream waits of 20 ms, whatever the wait would be.
inline SyncTuning quick_sync_tuning() {
  SyncTuning tuning;
  tuning.events.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  return tuning;
}

// The one clock of a test's computers, for their passes and the person's
// edits alike (milliseconds since 1970). It starts at a fixed time and moves
// on by a millisecond at each reading, so every reading, on whichever
// computer, comes after the one before it, and no tick of the system's
// clock between two readings decides which change is the later one.
class TestClock {
 public:
  static constexpr int64_t kStart = 1'750'000'000'000;  // June 2025

  int64_t read() { return ++now_; }
  // Readings of this clock as a computer whose clock runs `*ahead_ms`
  // ahead sees them; the offset is read at each reading, so a test may
  // change it as it goes. Both must outlive the reader.
  std::function<int64_t()> ahead(const int64_t* ahead_ms) {
    return [this, ahead_ms] { return read() + *ahead_ms; };
  }

 private:
  std::atomic<int64_t> now_{kStart};
};

struct SyncComputer {
  SyncComputer(FakeCloud& fake, const std::string& email, SyncTuning tuning = quick_sync_tuning(),
               std::filesystem::path index = {}, SyncCallbacks given = {})
      : cloud(std::make_shared<CloudState>(fake.base_url(), store, AccountSink{}, tuning_for(fake))),
        index_path(std::move(index)),
        callbacks(std::move(given)) {
    signed_in = sign_in_directly(fake, *cloud, email);
    callbacks.sink = views->sink();
    restart(std::move(tuning));
  }
  // Stops the worker, ends the context and waits for its stream thread, so
  // that no thread outlives the fake it reads.
  ~SyncComputer() { end(); }

  // A context afresh, as a restarted agent makes it: the held keys are gone,
  // the kept secrets and the index stay.
  void restart(SyncTuning tuning) {
    end();
    auto [handle, commands] = make_sync();
    ctx = std::make_unique<SyncContext>(cloud, handle, std::move(commands), index_path, callbacks, std::move(tuning));
  }
  // Runs the worker's loop on a thread until the computer ends.
  void start_worker() {
    worker = std::thread([context = ctx.get()] { run_sync_worker(*context); });
  }
  void end() {
    if (!ctx) return;
    if (worker.joinable()) {
      send_sync_command(*ctx->handle, SyncCommand::Stop);
      worker.join();
    }
    auto stream = ctx->events;
    ctx.reset();
    EXPECT_TRUE(wait_until([&] { return stream->threads == 0; })) << "a sync-events thread did not end";
  }

  std::string device_id() {
    std::lock_guard lock(cloud->lock);
    return cloud->device ? cloud->device->id : std::string();
  }
  SyncView view() { return sync_status(*ctx->handle); }

  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<ViewLog> views = std::make_shared<ViewLog>();
  std::shared_ptr<CloudState> cloud;
  std::filesystem::path index_path;
  SyncCallbacks callbacks;
  bool signed_in = false;
  std::unique_ptr<SyncContext> ctx;
  std::thread worker;
};

// `waiting`, which asked to be paired, approved on `approver` as the person
// would: the approver lists it with its code, then gives it the key.
inline void approve_as_listed(SyncComputer& approver, SyncComputer& waiting) {
  auto listed = sync_authorised<std::vector<PendingDevice>>(*approver.cloud, fetch_pending_devices);
  ASSERT_TRUE(listed);
  change_view(*approver.ctx, [entries = pending_entries(*listed)](SyncView& view) { view.pending = entries; });
  ASSERT_TRUE(approve_pending_device(*approver.ctx, waiting.device_id()));
}

}  // namespace morvel::cloud::testing
