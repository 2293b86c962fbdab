// The callbacks the agent hands the sync worker: its view reaches clients as
// the "sync" event, a pass runs only while the write gate is open, and the
// settings that arrived by sync take effect at once (voice settings replaced
// and acted on, the appearance sent to clients as "syncedSettings"). Also
// the glue that starts wake listening once its models were fetched.
//
//   auto sync = cloud::start_sync(account->state, index_path,
//                                 sync_callbacks(outlet, write_gate, {outlet, index_path, voice}));
//
// Thread-safety: each callback runs on the "sync" thread with no lock of
// the cloud code held; they take "voice settings" alone and release it
// before calling into wake listening and speech.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/serve/cloud_events.h"
#include "agent/upkeep/write_gate.h"
#include "agent/voice/voice.h"
#include "cloud/status.h"
#include "cloud/sync_context.h"

namespace morvel::agent {

// What the synced-settings callback holds.
struct SyncedSettingsInputs {
  std::shared_ptr<EventOutlet> outlet;
  std::filesystem::path index;
  std::shared_ptr<VoiceControl> voice;  // none in builds without voice control
};

// The "sync" event with the view as the sync methods answer it.
void publish_sync(EventOutlet& outlet, const cloud::SyncView& view);

// Whether a sync pass may run: not while compacting holds the write gate
// closed. Reads the flag only; never waits for the gate's lock.
bool sync_allowed(const WriteGate& gate);

// Reads the settings that arrived back from the index on a read-only
// connection of its own: voice settings replace the shared ones (listening
// restarts only when the phrases changed and listening is on; speech stops
// when speaking is off), and "syncedSettings" tells clients the keys and
// the appearance. An index that cannot be opened makes it a no-op.
void apply_synced_settings(const SyncedSettingsInputs& in, const std::vector<std::string>& keys);

// The three callbacks of `start_sync`.
cloud::SyncCallbacks sync_callbacks(std::shared_ptr<EventOutlet> outlet, std::shared_ptr<WriteGate> gate,
                                    SyncedSettingsInputs settings);

}  // namespace morvel::agent
