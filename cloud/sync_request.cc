/*
 * Holds the sync side's session check, the text of an unreadable answer, the SyncStop for a failed
 * authorised request, and a JSON request sent through sync_authorised.
 */
#include "cloud/sync_request.h"

#include "cloud/url.h"

namespace morvel::cloud {

bool has_session(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.session.has_value();
}

HttpError unreadable_answer(std::string_view url, const Error& why) {
  return HttpError{HttpError::Unreadable{url_path(url) + ": " + why.text()}};
}

SyncStop account_failure_stop(CloudState& state, const AccountFailure& failure) {
  if (failure.is_signed_out()) {
    // The lock taken in has_session is released on its return, so note_account_failure runs
    // without it held.
    if (has_session(state)) note_account_failure(state, failure);
  } else if (const HttpError* http = failure.http(); http && says_account_gone(*http)) {
    ask_account_check(state);
  }
  return sync_failure_status(SyncFailure::from(failure));
}

SyncResult<Json> sync_value(CloudState& state, Method method, std::string_view path, const RequestBody& body) {
  return sync_authorised<Json>(state, [&](HttpClient& client, const Credentials& credentials) {
    // Built inside the lambda, so each call makes the request afresh.
    return request_value(client, method, client.url(path), body, &credentials, false);
  });
}

}  // namespace morvel::cloud
