// Device pairing: how a computer without the data key gets it from one that
// has it. The waiting computer asks the service to be paired and shows a
// code made from its public key; a computer with the key lists the waiting
// computers with the code of each, and on the person's word seals the key to
// the chosen one (or turns it away). Both sides compute the code from the
// same public key, so the person can see that the computer approved is the
// one that asked.
//
//   pairing_code(public_key_hex);                  // "7QKD 2M9X HB4E WRTA"
//   SyncResult<void> sent = approve_pending_device(ctx, id);
//   ensure_event_stream(ctx);                      // the service's events wake the worker
//
// `pairing_code` is pure; the rest runs on the "sync" thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/http.h"
#include "cloud/keys.h"
#include "cloud/sync_context.h"
#include "cloud/sync_stop.h"
#include "core/error.h"
#include "cloud/status.h"

namespace morvel::cloud {

// The code of the computer whose X25519 public key is the hexadecimal text
// (either case): the first 80 bits of SHA-256 over the pairing label, "|"
// and the lower-cased text, as 16 characters of the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" in four groups of four. Every computer
// of the account shows the same code for one key.
std::string pairing_code(std::string_view public_key_hex);

// A computer that waits to be approved, as GET /v1/devices/pending lists it.
struct PendingDevice {
  std::string id;
  std::string name;
  Platform platform = Platform::Linux;
  std::string public_key;  // 64 hexadecimal characters, as the service says
  int64_t requested_at = 0;
  bool operator==(const PendingDevice&) const = default;
};

// The list, read strictly: every member of each entry, no other.
Result<std::vector<PendingDevice>> read_pending_devices(const nlohmann::json& value);
HttpResult<std::vector<PendingDevice>> fetch_pending_devices(HttpClient& client, const Credentials& credentials);

// The view's entries, in the service's order, each with its code. An entry
// whose id cannot be one path segment is left out: it could be neither
// approved nor rejected. So is every entry of an id listed more than once,
// ids alike but for case counting as one: an approval names the id only,
// lower-cased, and the code shown in one row would not tell which of the
// keys listed under it the data key is sealed to.
std::vector<PendingEntry> pending_entries(const std::vector<PendingDevice>& pending);

// Turns the waiting computer away: DELETE /v1/devices/<id>/pairing.
SyncResult<void> reject_pairing(SyncContext& ctx, std::string_view id);

// The way into waiting: asks to be paired unless the service already knows
// (`asked`), starts the event stream so that the approval wakes the worker,
// shows waiting with this computer's code, and records this computer's own
// wait on `account` (cloud/pairing_wait.h). Always ends waitingForPairing
// unless the request fails.
SyncResult<void> wait_for_pairing(SyncContext& ctx, bool asked, const std::string& account,
                                  const DeviceRecord& device);

// Why an approval was refused: the key the service lists now for the
// computer does not give the code the view showed for it.
inline constexpr std::string_view kNotTheCodeShown =
    "the computer's pairing code is not the one shown; compare the codes again before approving";

// Seals the held data key to the waiting computer `id` and puts it on the
// service. Nothing is sent for an id the service does not list (the round
// that follows shows the list as it is). Fails with "this computer has no
// data key to give" without a key; with `kNotTheCodeShown` when the listed
// public key does not give the code the view shows for that id (or the view
// shows none); and with the sealing's text for a public key that is not
// usable.
SyncResult<void> approve_pending_device(SyncContext& ctx, std::string_view id);

// Starts the "sync-events" thread unless the switch says one runs for this
// sign-in; one of an earlier sign-in is told to end and a new one starts,
// its waits afresh. A thread the system refuses leaves the switch off, so
// the next call tries again.
void ensure_event_stream(SyncContext& ctx);

}  // namespace morvel::cloud
