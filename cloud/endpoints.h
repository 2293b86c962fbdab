// The account and device requests: who the account is, registering this
// computer with it (accepting the terms), and taking this computer off it at
// sign-out; and what of the answers the cloud state keeps.
//
//   AccountResult<void> done = fetch_me(state);     // GET /v1/account/me, recorded with apply_me
//   if (!done) note_account_failure(state, done.error());
//
// Everything here runs on the "cloud" thread; "cloud" is held only to copy
// values out or write an answer in, never across a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/account_records.h"
#include "cloud/failure.h"
#include "cloud/http.h"
#include "cloud/state.h"

namespace morvel::cloud {

// Sends one request with the retry rule of `request_value` and reads a 2xx
// answer as a Me; any other answer is Unreadable "<path>: <why>".
HttpResult<Me> request_me(HttpClient& client, Method method, const std::string& url, const RequestBody& body,
                          const Credentials& credentials);

// The Refresh job: GET /v1/account/me for the kept session (nothing without
// one). A 403 saying the account is not registered or was deleted means
// this computer is signed out; any other refusal is an ordinary failure.
AccountResult<void> fetch_me(CloudState& state);

// Registers this computer with the account, accepting `terms_version`.
AccountResult<void> register_device(CloudState& state, std::string_view terms_version);

// Records an answer: the account id, and in the status signed in with the
// account's e-mail and computers, this computer named when a device record
// is held, no terms waiting, no sign-in URL, no problem. Publishes.
void apply_me(CloudState& state, const Me& me);

// The account must accept `terms_version` first. Publishes.
void mark_needs_terms(CloudState& state, std::string_view terms_version);

// Takes this computer off the account and ends the session at the issuer,
// as far as each can be done, then forgets every cloud secret and shows the
// account signed out. Failures of the requests are logged only.
void sign_out_device(CloudState& state);

}  // namespace morvel::cloud
