// Cloud sync as the request handler sees it: the sending side of the sync
// worker's command channel under the lock "sync", and the latest snapshot of
// sync under the lock "sync view". Each operation answers at once with the
// snapshot; the worker (cloud/sync_worker.h) does the work on its own thread
// and publishes each new view as the "sync" event.
//
//   auto [sync, commands] = cloud::make_sync();
//   SyncView now = cloud::send_sync_command(*sync, SyncCommand::SyncNow);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "cloud/status.h"

namespace morvel::cloud {

// What the service's event stream says happened on the account.
enum class SyncEventKind : uint8_t { Changed = 0, Pairing = 1, Paired = 2, Key = 3 };

// One command to the worker; Approve and Reject carry the device id, a
// ServerEvent its kind.
struct SyncRequest {
  SyncCommand kind = SyncCommand::LocalChange;
  std::string device;
  SyncEventKind event = SyncEventKind::Changed;

  static SyncRequest server_event(SyncEventKind kind) { return {SyncCommand::ServerEvent, {}, kind}; }

  bool operator==(const SyncRequest&) const = default;
};

struct Sync {
  std::mutex lock;  // "sync"
  Sender<SyncRequest> commands;

  std::mutex view_lock;  // "sync view"
  SyncView view;
};

// A sync handle and the receiving end of its command channel, which the
// worker owns.
std::pair<std::shared_ptr<Sync>, Receiver<SyncRequest>> make_sync();

// Sends the worker Stop and drops the sending side; at shutdown and when the
// request loop fails.
void stop_sync(Sync& sync);

SyncView sync_status(Sync& sync);
// A worker that has gone is not the sender's failure: the command is dropped.
SyncView send_sync_command(Sync& sync, SyncCommand command);
// The id is lower-cased before it is sent.
SyncView approve_device(Sync& sync, std::string_view id);
SyncView reject_device(Sync& sync, std::string_view id);

}  // namespace morvel::cloud
