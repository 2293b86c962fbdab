// This computer's own record that it asked to be paired on an account and
// shows its pairing code. A copy of the data key sealed to this computer
// names no sender: anyone who knows its public key, the service among them,
// can make one. So a computer that has held the account's key takes a new
// one sealed to it only while this record says it waits to be paired, the
// person comparing the code it shows with the one the approving computer
// shows. The service's "pairing" flag cannot stand in for the record.
//
//   note_pairing_wait(ctx, account, device);         // on the way into waiting, code shown
//   if (waits_to_be_paired(ctx, account, device)) ... // a sealed copy may be taken
//   end_pairing_wait(ctx);                           // before a new key is kept
//
// Kept in the worker's context and as the secret "cloud-pairing"
// ({"account":…,"device":…}), so that the wait outlives a restart and also a
// store that refuses to keep it. Runs on the "sync" thread only; holds no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/sync_context.h"

namespace morvel::cloud {

std::string pairing_wait_json(const PairingWait& wait);
// The record of a kept text; nothing for any other text.
std::optional<PairingWait> read_pairing_wait(std::string_view text);

// Records that this computer, as `device`, asked to be paired on `account`
// and shows its code. A store that refuses is logged; the wait then lasts
// until the agent quits.
void note_pairing_wait(SyncContext& ctx, const std::string& account, const DeviceRecord& device);

// Whether this computer recorded a wait to be paired on `account` as
// `device`, in this run or, kept, in an earlier one.
bool waits_to_be_paired(SyncContext& ctx, const std::string& account, const DeviceRecord& device);

// Ends the wait, in memory and in the store; a store that refuses is logged.
void end_pairing_wait(SyncContext& ctx);

}  // namespace morvel::cloud
