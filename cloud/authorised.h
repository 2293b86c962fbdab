// The one way a request carrying this computer's credentials is made, by the
// account jobs and the sync worker alike: with the held access token first;
// after a 401 "invalid_token" once more with a token refreshed at the issuer;
// a second "invalid_token", or a 401 "device_unknown" while the account
// knows this computer, means this computer is signed out.
//
//   DeviceRecord me = ...;                       // device_identity(state)
//   AccountResult<Json> state_now = authorised_value(state, client, me.id, Method::Get,
//                                                    client.url(paths::kSyncState));
//   if (!state_now) note_account_failure(state, state_now.error());   // SignedOut resets the account
//
// Runs on the "cloud", "sync" and "sync-events" threads; "cloud" is taken
// only for short looks, never across the request.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cloud/codes.h"
#include "cloud/failure.h"
#include "cloud/http.h"
#include "cloud/state.h"

namespace morvel::cloud {

// An access token for a request (`force`: refreshed at the issuer unless
// another thread just did): SignedOut when no session is kept or the issuer
// refused the refresh, else the failure to get one.
AccountResult<std::string> token_for_request(CloudState& state, HttpClient& client, bool force);

// Whether the status names this computer as one of the account's: a
// "device_unknown" refusal then means it was taken off the account.
bool knows_this_device(CloudState& state);

// Whether a refusal may mean that the account, or this computer on it, is
// gone: any 403 (the account check itself reads one so), or a 401
// "device_unknown". Sync then asks for an account check at once rather than
// wait for the periodic one.
bool says_account_gone(const HttpError& error);

// Calls `send(credentials)` (giving an HttpResult<T>) under the rule above,
// at most twice. `send` must build its request afresh on each call.
template <typename T, typename Send>
AccountResult<T> authorised_request(CloudState& state, HttpClient& client, std::string_view device_id, Send&& send) {
  auto attempt = [&](bool force) -> std::expected<HttpResult<T>, AccountFailure> {
    auto token = token_for_request(state, client, force);
    if (!token) return std::unexpected(std::move(token.error()));
    return send(Credentials{std::move(*token), std::string(device_id)});
  };
  auto answer = attempt(false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer && answer->error().is_refusal(401, codes::kInvalidToken)) {
    answer = attempt(true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer && answer->error().is_refusal(401, codes::kInvalidToken)) return failed_signed_out();
  }
  HttpResult<T>& result = *answer;
  if (!result) {
    if (result.error().is_refusal(401, codes::kDeviceUnknown) && knows_this_device(state)) return failed_signed_out();
    return failed(std::move(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A request through `request_value` (the full retry rule) under the rule
// above; the body is sent as it is on both tries.
AccountResult<Json> authorised_value(CloudState& state, HttpClient& client, std::string_view device_id, Method method,
                                     const std::string& url, const RequestBody& body = {});

}  // namespace morvel::cloud
