// The one object the cloud code shares for the agent's whole life: the
// server, the secret store, and under the lock "cloud" the session, the held
// token, this computer's device record, the account id and the vault key the
// last sign-in delivered. "cloud refresh" serialises token refreshes and is
// always taken before "cloud"; "cloud" is held only to copy or replace these
// fields, never across a request, a secret-store call or a callback.
// Whoever replaces or drops the session holds "cloud refresh" while doing so
// and while keeping or forgetting its secret, so that a refresh in flight
// never brings back a session that was just replaced or forgotten.
//
//   auto state = std::make_shared<CloudState>("https://cloud.example", store);
//   { std::lock_guard cloud(state->lock); state->session = session; }
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/keys.h"
#include "cloud/session.h"
#include "vault/secret_store.h"

namespace morvel::cloud {

// The secrets' names in the secret store.
inline constexpr std::string_view kSessionSecret = "cloud-session";
inline constexpr std::string_view kDeviceSecret = "cloud-device";
inline constexpr std::string_view kDekSecret = "cloud-dek";

struct CloudState {
  CloudState(std::string server, std::shared_ptr<vault::SecretStore> secrets)
      : server(std::move(server)), secrets(std::move(secrets)) {}

  // The client value sent to the server.
  const std::string client_version = "0.0.1";
  // The cloud service's base URL, fixed at start.
  const std::string server;
  // Where "cloud-session", "cloud-device" and "cloud-dek" are kept.
  const std::shared_ptr<vault::SecretStore> secrets;

  std::mutex lock;  // "cloud": the fields below
  std::optional<KeptSession> session;
  std::optional<HeldToken> token;
  std::optional<DeviceRecord> device;
  std::optional<std::string> account_id;
  std::optional<VaultKey> vault_key;

  std::mutex refresh_lock;  // "cloud refresh"
};

}  // namespace morvel::cloud
