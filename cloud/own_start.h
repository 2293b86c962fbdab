// This computer's start under a new data key whose answer it has not had:
// the key it made and the id it sent, held in the worker's context and kept
// as the secret "cloud-dek-start" until the service's state shows whether
// the start took effect. An answer lost on the way (a retry then refused
// with "dek_changed", or every try lost) must not leave the account under a
// key that no computer holds: an acquisition that finds the service under
// that id takes the key as this computer's own, whatever happened between,
// a restart included.
//
//   note_start(ctx, DataKey{account, dek_id, key});   // before POST /v1/sync/start
//   std::optional<DataKey> started = started_key(ctx);
//   if (started && started->dek_id == state.dek_id) ... // it took effect
//   end_start(ctx);                                      // told either way
//
// Runs on the "sync" thread only; holds no lock.
#pragma once

#include <optional>

#include "cloud/sync_context.h"

namespace morvel::cloud {

// Holds and keeps the start; a store that refuses is logged, and the start
// is then told apart only until the agent quits.
void note_start(SyncContext& ctx, const DataKey& started);

// The start noted in this run, else one kept by an earlier run.
std::optional<DataKey> started_key(SyncContext& ctx);

// Drops it, in memory and in the store; a store that refuses is logged.
void end_start(SyncContext& ctx);

}  // namespace morvel::cloud
