#include "cloud/sync.h"

#include "core/utf8.h"

namespace morvel::cloud {

namespace {

// The answer is the view from before the command: read once it is sent, it
// could already show the round the command began.
SyncView send(Sync& sync, SyncRequest request) {
  SyncView before = sync_status(sync);
  {
    std::lock_guard guard(sync.lock);
    (void)sync.commands.send(std::move(request));
  }
  return before;
}

}  // namespace

std::pair<std::shared_ptr<Sync>, Receiver<SyncRequest>> make_sync() {
  auto [tx, rx] = make_channel<SyncRequest>();
  auto sync = std::make_shared<Sync>();
  sync->commands = std::move(tx);
  return {std::move(sync), std::move(rx)};
}

SyncView sync_status(Sync& sync) {
  std::lock_guard guard(sync.view_lock);
  return sync.view;
}

SyncView send_sync_command(Sync& sync, SyncCommand command) { return send(sync, {command, {}}); }

SyncView approve_device(Sync& sync, std::string_view id) {
  return send(sync, {SyncCommand::Approve, ascii_lower(id)});
}

SyncView reject_device(Sync& sync, std::string_view id) {
  return send(sync, {SyncCommand::Reject, ascii_lower(id)});
}

void stop_sync(Sync& sync) {
  (void)send_sync_command(sync, SyncCommand::Stop);
  std::lock_guard guard(sync.lock);  // "sync"
  sync.commands = Sender<SyncRequest>();
}

}  // namespace morvel::cloud
