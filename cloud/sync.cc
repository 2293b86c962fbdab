#include "cloud/sync.h"

namespace morvel::cloud {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

proto::SyncView send(Sync& sync, SyncRequest request) {
  {
    std::lock_guard guard(sync.lock);
    (void)sync.commands.send(std::move(request));
  }
  return sync_status(sync);
}

}  // namespace

std::pair<std::shared_ptr<Sync>, Receiver<SyncRequest>> make_sync() {
  auto [tx, rx] = make_channel<SyncRequest>();
  auto sync = std::make_shared<Sync>();
  sync->commands = std::move(tx);
  return {std::move(sync), std::move(rx)};
}

proto::SyncView sync_status(Sync& sync) {
  std::lock_guard guard(sync.view_lock);
  return sync.view;
}

proto::SyncView send_sync_command(Sync& sync, proto::SyncCommand command) { return send(sync, {command, {}}); }

proto::SyncView approve_device(Sync& sync, std::string_view id) {
  return send(sync, {proto::SyncCommand::Approve, ascii_lower(id)});
}

proto::SyncView reject_device(Sync& sync, std::string_view id) {
  return send(sync, {proto::SyncCommand::Reject, ascii_lower(id)});
}

}  // namespace morvel::cloud
