// The browser part of a sign-in: an authorization-code request with PKCE
// whose redirect comes back to a listener on 127.0.0.1, the code exchanged
// for tokens, the ID token checked, and the account's vault key opened from
// the seal the issuer made to a key pair of this sign-in alone.
//
//   auto result = loopback_sign_in(state, client, issuer, /*prompt=*/false);
//   // meanwhile clients see the status's "signInUrl" and open it in a browser
//   if (result) keep result->token.refresh ...
//
// Runs on the "cloud" thread; the wait reacts to `sign_in_cancelled` and to
// the state's sign-in wait. The code, verifier, state, nonce, tokens and the
// vault key are never logged.
#pragma once

#include <expected>
#include <optional>

#include "cloud/crypto.h"
#include "cloud/http.h"
#include "cloud/session.h"
#include "cloud/state.h"

namespace morvel::cloud {

struct SignInResult {
  Issuer issuer;
  // The checked token answer: access token, its deadline, the refresh token
  // when the issuer gave one, and the ID token's claims (always present).
  HeldToken token;
  // The account's vault key, when the issuer's seal opened.
  std::optional<VaultKey> vault_key;
};

// Publishes the authorization URL as "signInUrl" (a signed-out account
// shows signingIn), waits for the browser, exchanges the code and checks the
// answer. `prompt` asks the issuer to show its sign-in page again. On
// success the URL is cleared and published; on failure it stays for
// `note_account_failure` to clear. An authorization endpoint that
// `check_server_url` refuses ends the sign-in before anything is published.
std::expected<SignInResult, AccountError> loopback_sign_in(CloudState& state, HttpClient& client, const Issuer& issuer,
                                                           bool prompt);

}  // namespace morvel::cloud
