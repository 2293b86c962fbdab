#include "cloud/sync_context.h"

#include <algorithm>

namespace morvel::cloud {
namespace {

Sender<SyncRequest> sender_of(Sync& handle) {
  std::lock_guard guard(handle.lock);  // "sync"
  return handle.commands;
}

}  // namespace

SyncContext::SyncContext(std::shared_ptr<CloudState> cloud, std::shared_ptr<Sync> handle,
                         Receiver<SyncRequest> commands, std::filesystem::path index_path, SyncCallbacks callbacks,
                         SyncTuning tuning)
    : cloud(std::move(cloud)),
      handle(std::move(handle)),
      own(sender_of(*this->handle)),
      commands(std::move(commands)),
      index_path(std::move(index_path)),
      callbacks(std::move(callbacks)),
      tuning(std::move(tuning)) {}

SyncContext::~SyncContext() {
  // Nothing will start this worker's stream again, so a thread still
  // reading it is of an old generation and ends at its next look.
  events->running = false;
  ++events->generation;
}

int64_t wall_clock_ms(const SyncTuning& tuning) {
  if (tuning.now_ms) return std::max<int64_t>(0, tuning.now_ms());
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

SyncView change_view(SyncContext& ctx, const std::function<void(SyncView&)>& change) {
  SyncView before;
  SyncView after;
  {
    std::lock_guard view(ctx.handle->view_lock);  // "sync view"
    before = ctx.handle->view;
    change(ctx.handle->view);
    after = ctx.handle->view;
  }
  if (after != before && ctx.callbacks.sink) ctx.callbacks.sink(after);
  return after;
}

}  // namespace morvel::cloud
