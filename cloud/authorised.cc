/*
 * Helpers for requests made as the signed-in account: getting an access token, checking whether
 * this computer is known, recognising refusals that mean the account is gone, and sending one JSON
 * request with credentials through `authorised_request`.
 */
#include "cloud/authorised.h"

namespace morvel::cloud {

AccountResult<std::string> token_for_request(CloudState& state, HttpClient& client, bool force) {
  // An error from access_token fails; an empty outcome means there is no session and reads as
  // signed out.
  TokenOutcome token = access_token(state, client, force);
  if (!token) return failed(std::move(token.error()));
  if (!*token) return failed_signed_out();
  return std::move(**token);
}

bool knows_this_device(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.status.this_device.has_value();
}

bool says_account_gone(const HttpError& error) {
  const HttpError::Refused* refused = error.refused();
  // A 403 counts with any code, while a 401 counts only with the device-unknown code.
  return refused && (refused->status == 403 || error.is_refusal(401, codes::kDeviceUnknown));
}

AccountResult<Json> authorised_value(CloudState& state, HttpClient& client, std::string_view device_id, Method method,
                                     const std::string& url, const RequestBody& body) {
  return authorised_request<Json>(state, client, device_id, [&](const Credentials& credentials) {
    return request_value(client, method, url, body, &credentials, false);
  });
}

}  // namespace morvel::cloud
