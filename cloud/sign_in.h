// The SignIn job: what the service says about itself, the issuer's
// discovery document, the browser part (loopback_sign_in), keeping the new
// session, and asking who the account is (registering this computer when it
// is new to the account, or waiting for the terms when the account is new).
//
//   AccountResult<void> done = sign_in(state, /*prompt=*/false);
//   if (!done) note_account_failure(state, done.error());
//
// Runs on the "cloud" thread, one job at a time.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/failure.h"
#include "cloud/state.h"
#include "core/error.h"

namespace morvel::cloud {

// GET /v1/capabilities, read strictly: exactly these seven members.
struct Capabilities {
  std::string version;     // read, not acted on
  std::string min_client;  // read, not acted on (a 426 says when this agent is too old)
  std::string issuer;
  std::string client_id;
  std::string idp;  // "mock" or "oidc"; the sign-in runs the same for both
  std::string terms_version;
  std::vector<std::string> features;  // read, not acted on
};

// The issuer's discovery document, read for the members used.
struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
};

Result<Capabilities> read_capabilities(const nlohmann::json& value);
Result<Discovery> read_discovery(const nlohmann::json& value);

// Signs this computer in. Success means the account is signed in or waits
// for its terms to be accepted.
AccountResult<void> sign_in(CloudState& state, bool prompt);

// Keeps the session of a sign-in and holds it with its token (and the vault
// key when one came), replacing what was held.
void hold_new_session(CloudState& state, KeptSession session, HeldToken token, std::optional<VaultKey> vault_key);

}  // namespace morvel::cloud
