// The one way the sync code sends a request: only while a session is kept,
// with a client of its own, this computer's device record and a token, under
// the 401 rule of cloud/authorised.h. A sign-out the rule finds is written
// into the account (which forgets the session) before the request ends as
// signedOut; any other failure becomes its SyncStop.
//
//   SyncResult<Json> state = sync_value(cloud, Method::Get, paths::kSyncState);
//   SyncResult<std::vector<PendingDevice>> list = sync_authorised<std::vector<PendingDevice>>(
//       cloud, [](HttpClient& client, const Credentials& who) { return fetch_pending_devices(client, who); });
//
// Runs on the "sync" thread; "cloud" is held only for short looks.
#pragma once

#include <string_view>
#include <utility>

#include "cloud/authorised.h"
#include "cloud/device.h"
#include "cloud/http.h"
#include "cloud/state.h"
#include "cloud/sync_stop.h"

namespace morvel::cloud {

bool has_session(CloudState& state);

// A 2xx answer that is not the record expected: Unreadable "<path>: <why>".
HttpError unreadable_answer(std::string_view url, const Error& why);

// The SyncStop of a failed authorised request. A sign-out is first written
// into the account with `note_account_failure`, unless the session is
// already gone (the account was signed out meanwhile); a refusal that says
// the account or this computer may be gone (`says_account_gone`) first asks
// for an account check.
SyncStop account_failure_stop(CloudState& state, const AccountFailure& failure);

// `send(client, credentials)` gives an HttpResult<T> and must build its
// request afresh on each call (it is called at most twice).
template <typename T, typename Send>
SyncResult<T> sync_authorised(CloudState& state, Send&& send) {
  if (!has_session(state)) return stopped(SyncStop::signed_out());
  auto client = new_cloud_client(state);
  if (!client) return stopped(sync_failure_status({std::move(client.error())}));
  auto device = device_identity(state);
  if (!device) return stopped(SyncStop::failed(device.error().text()));
  AccountResult<T> answer = authorised_request<T>(
      state, *client, device->id, [&](const Credentials& credentials) { return send(*client, credentials); });
  if (!answer) return stopped(account_failure_stop(state, answer.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

// A request to a path of the service through `request_value` (all its
// retries); a 2xx answer's JSON.
SyncResult<Json> sync_value(CloudState& state, Method method, std::string_view path, const RequestBody& body = {});

}  // namespace morvel::cloud
