// The account's data key on this computer: obtained from the copy kept in
// the secret store, the copy the service holds sealed to this computer, or
// the copy wrapped by the account's vault key; started anew when the account
// has none; and made sure of on the service, which must hold both the copy
// sealed to this computer and the vault copy. Without any copy that opens,
// this computer asks to be paired and shows its pairing code.
//
//   SyncResult<void> got = acquire_data_key(ctx);   // before every pass
//   if (got) use ctx.data_key->key;
//   else if (got.error().kind == SyncStop::Kind::WaitingForPairing) ... the view shows the code
//
// Runs on the "sync" thread only. "cloud" and "sync view" are taken for
// short copies and never across a request, a secret-store call or sealing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/http.h"
#include "cloud/keys.h"
#include "cloud/state.h"
#include "cloud/sync_context.h"
#include "cloud/sync_stop.h"
#include "core/error.h"

namespace morvel::cloud {

// The data key wrapped by the vault key, as the service keeps it.
struct VaultWrap {
  std::string kid;      // the vault key that wrapped it
  std::string wrapped;  // standard Base64 of nonce, ciphertext and tag
  bool operator==(const VaultWrap&) const = default;
};

// The answer to GET /v1/sync/state, read strictly.
struct SyncState {
  std::optional<std::string> dek_id;  // none: sync was never started
  int64_t latest = 0;                 // the newest change number
  std::optional<std::string> sealed;  // the data key sealed to this computer, standard Base64
  std::optional<VaultWrap> vault;
  bool pairing = false;  // this computer asked to be paired and waits
  bool operator==(const SyncState&) const = default;
};

Result<SyncState> read_sync_state(const nlohmann::json& value);

// The data key as kept in the secret store ("cloud-dek"), so it survives a
// restart: {"account":…,"dek_id":…,"key":<standard Base64>}.
std::string kept_dek_json(std::string_view account, std::string_view dek_id, const SecretKey& key);
// A kept text read back: the account and key id it was kept for, and the
// key when it decodes to exactly 32 bytes. Nothing for any other text.
struct KeptDek {
  std::string account;
  std::string dek_id;
  std::optional<SecretKey> key;
};
std::optional<KeptDek> read_kept_dek_record(std::string_view text);
// The key of a kept text for that account and data key; nothing for any
// other text, account or key id.
std::optional<SecretKey> read_kept_dek(std::string_view text, std::string_view account, std::string_view dek_id);
// Keeps a data key in that form as the secret `name` ("cloud-dek", or
// "cloud-dek-start" for a start over) while the sign-in to `account` lasts
// (`keep_for_sign_in`); the text is wiped after.
Result<void> keep_dek_secret(CloudState& state, std::string_view name, std::string_view account,
                             std::string_view dek_id, const SecretKey& key);
// The secret `name` read back in that form; nothing when absent or not
// readable. The texts read are wiped.
std::optional<KeptDek> read_dek_secret(CloudState& state, std::string_view name);

// Whether a request failed because the account's data key is another one
// than the one sent (409 "dek_changed").
bool is_data_key_changed(const HttpError& error);

// This computer's device record, copied under "cloud"; none when not held.
std::optional<DeviceRecord> current_device(CloudState& state);

SyncResult<SyncState> fetch_sync_state(SyncContext& ctx);

// Leaves the account's current data key held in `ctx`, or stops: signedOut,
// waitingForPairing (the view then shows waiting and this computer's code),
// offline or failed. A computer that has held or kept a key for the account
// takes a new one only from its own kept copy, the key it made itself for a
// start over that the service took (cloud/own_start.h), the vault copy, or a
// copy sealed to it while it waits to be paired (cloud/pairing_wait.h).
SyncResult<void> acquire_data_key(SyncContext& ctx);

// Starts sync under a new data key replacing `previous` (none when the
// account has none yet). When another computer started first, acquires the
// key it started instead; when this start took effect but its answer was
// lost, that acquisition finds the key made here.
SyncResult<void> start_under_new_key(SyncContext& ctx, const std::string& account,
                                     const std::optional<std::string>& previous);

// Puts the held key's missing copies on the service: sealed to this
// computer, and wrapped by the held vault key when the service's vault copy
// is missing or under another vault key. `ctx` must hold a data key.
SyncResult<void> upload_data_key(SyncContext& ctx, const SyncState& state);

// Keeps the key as "cloud-dek" while the sign-in to `account` lasts; a store
// that refuses is logged, and the key lasts in memory until the agent quits.
void keep_data_key(SyncContext& ctx, std::string_view account, std::string_view dek_id, const SecretKey& key);

// PUT {"dekId","sealed"} to `url` with the retry rule of `request_value`.
HttpResult<nlohmann::json> put_sealed_dek(HttpClient& client, const std::string& url, const Credentials& credentials,
                                          std::string_view dek_id, std::string_view sealed);

}  // namespace morvel::cloud
