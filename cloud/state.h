// The one object the cloud code shares for the agent's whole life: the
// server, the secret store, the sink that shows the account to clients, and
// under the lock "cloud" the public account status, the session, the held
// token, this computer's device record, the account id and the vault key the
// last sign-in delivered.
//
// Locks, always taken in this order: "cloud device" (making this computer's
// device record), "cloud refresh" (serialises token refreshes), "cloud".
// "cloud" is held only to copy or replace these fields, never across a
// request, a secret-store call or the sink. Whoever replaces or drops the
// session holds "cloud refresh" while doing so and while keeping or
// forgetting its secret, so that a refresh in flight never brings back a
// session that was just replaced or forgotten.
//
//   auto state = std::make_shared<CloudState>("https://cloud.example", store, publish);
//   { std::lock_guard cloud(state->lock); state->status.problem.reset(); }
//   publish_account_status(*state);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/crypto.h"
#include "cloud/http.h"
#include "cloud/keys.h"
#include "cloud/session.h"
#include "cloud/status.h"
#include "vault/secret_store.h"

namespace morvel::cloud {

// The secrets' names in the secret store.
inline constexpr std::string_view kSessionSecret = "cloud-session";
inline constexpr std::string_view kDeviceSecret = "cloud-device";
inline constexpr std::string_view kDekSecret = "cloud-dek";
// This computer's own record that it asked to be paired and shows its code.
inline constexpr std::string_view kPairingSecret = "cloud-pairing";
// The key of a start over whose answer this computer has not had yet.
inline constexpr std::string_view kStartSecret = "cloud-dek-start";

// Receives every published account status, on the publishing thread. It is
// called from the "cloud" and the "sync" thread, possibly at the same time,
// each call with a copy of its own.
using AccountSink = std::function<void(const AccountStatus&)>;

// Called with no lock held, on whatever thread calls it: the sync worker's
// wake-up when the account turns signed in or out for sync, and the account
// check (a Refresh job, as "refreshAccount" queues) that sync asks for when
// the service refuses as if the account or this computer were gone.
using AccountHook = std::function<void()>;

// What the product runs with; tests shorten the waits and trust the fake.
struct CloudTuning {
  HttpOptions http;                                   // every client of the cloud code is made with these
  std::chrono::milliseconds sign_in_wait{600'000};    // how long a sign-in waits for the browser
  std::chrono::milliseconds refresh_every{900'000};   // the "cloud" thread's refresh after a quiet spell
};

struct CloudState {
  CloudState(std::string server, std::shared_ptr<vault::SecretStore> secrets, AccountSink sink = {},
             CloudTuning tuning = {});

  // The client value sent to the server.
  const std::string client_version = "0.0.1";
  // The cloud service's base URL, fixed at start.
  const std::string server;
  // Where "cloud-session", "cloud-device", "cloud-dek", "cloud-pairing" and
  // "cloud-dek-start" are kept.
  const std::shared_ptr<vault::SecretStore> secrets;
  const AccountSink account_sink;
  const CloudTuning tuning;

  std::mutex lock;  // "cloud": the fields below
  AccountStatus status;
  std::optional<KeptSession> session;
  std::optional<HeldToken> token;
  std::optional<DeviceRecord> device;
  std::optional<std::string> account_id;
  std::optional<VaultKey> vault_key;
  // Who is told what `is_signed_in` last said as a status was published,
  // and how an account check is asked for; both may be empty.
  AccountHook sign_in_watch;
  bool signed_in_published = false;
  AccountHook account_check;

  std::mutex refresh_lock;  // "cloud refresh"
  std::mutex device_lock;   // "cloud device": one device record is made at a time

  // Asks a sign-in that waits for the browser to stop. Written by the
  // request loop, read by the "cloud" thread without a lock.
  std::atomic<bool> sign_in_cancelled{false};
};

// A client for the cloud state's server, made as every job and sync round
// makes its own.
HttpResult<HttpClient> new_cloud_client(const CloudState& state);

// A copy of the status.
AccountStatus account_status(CloudState& state);

// Copies the whole status under "cloud" and hands the copy to the sink once,
// with no lock held; then, when `is_signed_in` says otherwise than at the
// last publication, tells the sign-in watch. The caller must not hold
// "cloud".
void publish_account_status(CloudState& state);

// Sets (or, empty, clears) the one sign-in watch. What `is_signed_in` says
// now counts as told, so a change only from now on calls it.
void watch_sign_in(CloudState& state, AccountHook watch);
// Sets (or, empty, clears) how an account check is asked for.
void set_account_check(CloudState& state, AccountHook check);
// Asks for an account check; without a hook nothing happens.
void ask_account_check(CloudState& state);

// Signed in, with the account id known and a device record held: what sync
// needs before it may run.
bool is_signed_in(CloudState& state);
std::optional<std::string> account_id(CloudState& state);
// The e-mail of the account signed in, as its session names it; empty when
// none is known.
std::string account_email(CloudState& state);

// Moves the vault key the last sign-in delivered out of the state: a second
// call gives nothing until the next sign-in delivers one.
std::optional<VaultKey> take_vault_key(CloudState& state);

// The status of an account that is signed out: only the server is kept.
AccountStatus signed_out_status(const std::string& server);

}  // namespace morvel::cloud
