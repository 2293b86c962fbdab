// The sync worker: the thread "sync", which sleeps until something happens
// (a change in the library, an event from the service, a client's request,
// or a timer), then runs a round: signed in, the data key held, the waiting
// computers listed, and a sync pass when the agent lets one run. It also
// approves and turns away waiting computers and starts over under a new
// data key. What comes of it all is the view that clients see.
//
//   auto sync = start_sync(account->state, index_path, {sync_allowed, publish_sync, apply_synced_settings});
//   send_sync_command(*sync, SyncCommand::LocalChange);   // after a write
//   stop_sync(*sync);                                            // at shutdown; nothing waits
//
// A round runs at start, after each command, when the account turns signed
// in or out, and after 300 s of quiet (30 s while no data key is held);
// changes and the service's "changed" events are gathered for 2 s into one
// round.
#pragma once

#include <filesystem>
#include <memory>

#include "cloud/state.h"
#include "cloud/sync.h"
#include "cloud/sync_context.h"
#include "cloud/sync_stop.h"

namespace morvel::cloud {

// Makes the handle (view off) and starts the thread "sync" with a context
// of its own. A thread the system refuses is a fault.
std::shared_ptr<Sync> start_sync(std::shared_ptr<CloudState> cloud, std::filesystem::path index_path,
                                 SyncCallbacks callbacks, SyncTuning tuning = {});

// The worker's loop, on the calling thread, until Stop; the cloud state's
// sign-in watch is the worker's while it runs.
void run_sync_worker(SyncContext& ctx);

// One round. True when a pass ran; false when the sync gate held the pass
// back (the view's state is then as it was before the round).
SyncResult<bool> sync_round(SyncContext& ctx);

}  // namespace morvel::cloud
