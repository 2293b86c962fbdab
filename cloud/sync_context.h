// What the sync worker holds while it runs: the callbacks the agent handed
// over, the account's data key and vault key, the shared cloud state and
// view, the event-stream switch, and the index it syncs. Only the "sync"
// thread touches a context; what it shares with other threads (the cloud
// state, the view, the switch) has locks or atomics of its own.
//
//   auto [handle, commands] = make_sync();
//   SyncContext ctx(cloud, handle, std::move(commands), index_path, {gate, publish, apply});
//   change_view(ctx, [](SyncView& v) { v.state = SyncViewState::Syncing; });   // published if it changed
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/events.h"
#include "cloud/keys.h"
#include "cloud/state.h"
#include "cloud/sync.h"
#include "core/channel.h"
#include "db/sqlite.h"
#include "cloud/status.h"

namespace morvel::cloud {

// Whether a sync pass may run now (false while the index is being compacted).
using SyncGate = std::function<bool()>;
// Receives every new view, to show clients.
using SyncSink = std::function<void(const SyncView&)>;
// Receives the keys of the settings a pass brought, once their values are
// in the index.
using SyncedSettingsSink = std::function<void(const std::vector<std::string>&)>;

// The agent's callbacks; each is called on the "sync" thread with no lock
// held. An empty one does nothing (the gate then always allows).
struct SyncCallbacks {
  SyncGate gate;
  SyncSink sink;
  SyncedSettingsSink settings;
};

// The account's sync data key as held in memory; its bytes are wiped when
// it is replaced or dropped.
struct DataKey {
  std::string account;  // the account it belongs to
  std::string dek_id;   // its identifier on the service
  SecretKey key;
};

// Which data key: its account and its id on the service.
struct DataKeyName {
  std::string account;
  std::string dek_id;
};

// This computer's own record that it asked to be paired as `device` on
// `account` and showed its code.
struct PairingWait {
  std::string account;
  std::string device;
  bool operator==(const PairingWait&) const = default;
};

// One sign-in of this computer: the account and its device id on it. A
// sign-in after a sign-out always comes with a device id of its own.
struct SignedInAs {
  std::string account;
  std::string device;
  bool operator==(const SignedInAs&) const = default;
};

// What the product runs with; tests shorten waits and limits.
struct SyncTuning {
  EventStreamTuning events;
  // How long the worker waits for a command before it runs a round anyway:
  // with a data key, without one, and after a round the sync gate held back;
  // and how long it gathers changes into one round.
  std::chrono::milliseconds idle_with_key{300'000};
  std::chrono::milliseconds idle_without_key{30'000};
  std::chrono::milliseconds after_held_back{30'000};
  std::chrono::milliseconds gathering{2'000};
  // Told each wait the worker chooses, before it waits.
  std::function<void(std::chrono::milliseconds)> on_wait;
  // The wall clock in milliseconds since 1970; empty: the system's.
  std::function<int64_t()> now_ms;
  // What one pass pulls at most before it commits and runs again.
  size_t most_pages = 50;
  size_t most_records = 20'000;
  // The newest sync record format this build reads.
  uint32_t newest_record_version = 1;
};

// The tuning's wall clock, never before 1970.
int64_t wall_clock_ms(const SyncTuning& tuning);

struct SyncContext {
  SyncContext(std::shared_ptr<CloudState> cloud, std::shared_ptr<Sync> handle, Receiver<SyncRequest> commands,
              std::filesystem::path index_path, SyncCallbacks callbacks, SyncTuning tuning = {});
  // A worker that ends takes its event stream with it: the "sync-events"
  // thread ends at its next look at the switch (within about a second).
  ~SyncContext();
  SyncContext(const SyncContext&) = delete;
  SyncContext& operator=(const SyncContext&) = delete;

  const std::shared_ptr<CloudState> cloud;
  // The command queue's sending side and the view, both shared with the
  // request loop.
  const std::shared_ptr<Sync> handle;
  // The worker's own sender, so the queue never closes under it; the
  // "sync-events" thread sends with a copy.
  const Sender<SyncRequest> own;
  Receiver<SyncRequest> commands;

  const std::filesystem::path index_path;
  // The pass's connection, opened on first use and kept.
  std::optional<db::Connection> index;

  const SyncCallbacks callbacks;
  const SyncTuning tuning;

  std::optional<DataKey> data_key;
  std::optional<VaultKey> vault_key;
  // What only this computer can know, never the service: the last data key
  // it held in this run (named even after the key is dropped), and its wait
  // to be paired (also kept as "cloud-pairing", see cloud/pairing_wait.h).
  // Both are cleared by a sign-out.
  std::optional<DataKeyName> last_key;
  std::optional<PairingWait> pairing_wait;
  // A start under a new key whose answer has not come (also kept as
  // "cloud-dek-start", see cloud/own_start.h).
  std::optional<DataKey> started;
  // The records held back (cloud/sync_merge.h) that the view has counted
  // and the log told of in this run: each once, however many passes retry it.
  std::unordered_set<std::string> held_back_noted;
  const std::shared_ptr<EventStreamSwitch> events = std::make_shared<EventStreamSwitch>();
  // The sign-in the running event stream was started for.
  std::optional<SignedInAs> stream_for;
};

// Changes the shared view under "sync view" and, after releasing it, hands
// the new view to the sink when it differs from the view before. Gives the
// new view.
SyncView change_view(SyncContext& ctx, const std::function<void(SyncView&)>& change);

}  // namespace morvel::cloud
