/*
 * Sends the account and device requests and writes their answers into the cloud state. fetch_me
 * and register_device each make a fresh client and get this computer's device record. They send
 * request_me through authorised_request and pass the Me they read to apply_me, which writes the
 * account id and status under the state lock and then publishes. sign_out_device first copies the
 * session, device and access token out under the lock. It sends the removal and the revocation
 * without the lock, wipes its copies, and only then forgets the secrets and publishes the
 * signed-out status.
 */
#include "cloud/endpoints.h"

#include "cloud/authorised.h"
#include "cloud/codes.h"
#include "cloud/device.h"
#include "cloud/log_targets.h"
#include "cloud/paths.h"
#include "cloud/url.h"
#include "core/log.h"

namespace morvel::cloud {
namespace {

// A 403 on /me that means the account is gone for this computer. Any other
// 403 (a policy refusal, a proxy's page) keeps the session and its secrets.
bool account_gone(const AccountFailure& failure) {
  // Only a failure that carries an HttpError can hold a refusal code; when http() gives null, the
  // account is never taken as gone.
  const HttpError* e = failure.http();
  return e && (e->is_refusal(403, codes::kNotRegistered) || e->is_refusal(403, codes::kAccountDeleted));
}

// Copies made under the lock so that the sign-out's requests run without holding it; access stays
// empty when no token is held.
struct SignOutCopy {
  std::optional<KeptSession> session;
  std::optional<DeviceRecord> device;
  std::optional<std::string> access;
};

SignOutCopy copy_for_sign_out(CloudState& state) {
  std::lock_guard cloud(state.lock);
  SignOutCopy copy{state.session, state.device, std::nullopt};
  if (state.token) copy.access = state.token->access;
  return copy;
}

// A failure here is logged at Info and goes no further, so the sign-out still revokes the session
// and forgets the secrets.
void remove_this_device(HttpClient& client, const DeviceRecord& device, const std::string& access) {
  auto removed = [&]() -> HttpResult<Json> {
    // An id that cannot be one path segment is never sent.
    auto segment = path_segment(device.id);
    // The tests show the rule: an id of "a%b" is sent percent-encoded as "a%25b", while "a/b" or
    // ".." gives an error before any DELETE is sent.
    if (!segment) return std::unexpected(std::move(segment.error()));
    // The record's own id goes into the credentials, and the tests see it come back as the
    // x-morvel-device header.
    Credentials credentials{access, device.id};
    return request_value(client, Method::Delete, client.url(paths::device(*segment)), {}, &credentials, false);
  }();
  if (!removed) {
    log_event(LogLevel::Info, log_target::kAccount, "the device was not removed from the account",
              {field_text("error", http_error_text(removed.error()))});
  }
}

void revoke_session(HttpClient& client, const KeptSession& session) {
  auto revoked = [&]() -> HttpResult<Json> {
    // Read without a check because sign_out_device calls this only when revocation_endpoint is
    // set; an endpoint that check_server_url refuses turns into a logged error.
    const std::string& endpoint = *session.issuer.revocation_endpoint;
    if (auto allowed = check_server_url(endpoint); !allowed) return std::unexpected(std::move(allowed.error()));
    RequestBody form = RequestBody::form(form_body({{"token", session.refresh},
                                                    {"token_type_hint", "refresh_token"},
                                                    {"client_id", session.issuer.client_id}}));
    // Only a request that never left may go again: a revocation that reached
    // the issuer is done.
    auto answer = request_value(client, Method::Post, endpoint, form, nullptr, true);
    // The form carries the refresh token, so its bytes are wiped as soon as the answer is in,
    // before anything is logged or returned.
    wipe(form.bytes);
    return answer;
  }();
  if (!revoked) {
    log_event(LogLevel::Info, log_target::kAccount, "the session was not ended at the issuer",
              {field_text("error", http_error_text(revoked.error()))});
  }
}

}  // namespace

HttpResult<Me> request_me(HttpClient& client, Method method, const std::string& url, const RequestBody& body,
                          const Credentials& credentials) {
  auto answer = request_value(client, method, url, body, &credentials, false);
  // Transport errors and refusals pass through unchanged, so authorised_request still sees a 401.
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto me = read_me(*answer);
  // Only a 2xx body that read_me rejects becomes Unreadable, with the URL's path in front, for
  // example "/v1/account/me: missing field `current`".
  if (!me) return std::unexpected(HttpError{HttpError::Unreadable{url_path(url) + ": " + me.error().text()}});
  return std::move(*me);
}

AccountResult<void> fetch_me(CloudState& state) {
  {
    std::lock_guard cloud(state.lock);
    // With no session there is nothing to refresh, so success comes back without any request.
    if (!state.session) return {};
  }
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  auto device = device_identity(state);
  // The record's id goes into every try's credentials; an error from device_identity becomes a
  // plain message failure.
  if (!device) return failed_message(device.error().text());
  const std::string url = client->url(paths::kMe);
  AccountResult<Me> me = authorised_request<Me>(state, *client, device->id, [&](const Credentials& credentials) {
    return request_me(*client, Method::Get, url, {}, credentials);
  });
  if (!me) {
    // Only the two gone-account 403 codes become the signed-out failure; every other failure is
    // returned as it came.
    if (account_gone(me.error())) return failed_signed_out();
    return std::unexpected(std::move(me.error()));
  }
  apply_me(state, *me);
  return {};
}

AccountResult<void> register_device(CloudState& state, std::string_view terms_version) {
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  auto device = device_identity(state);
  if (!device) return failed_message(device.error().text());
  const std::string url = client->url(paths::kRegister);
  AccountResult<Me> me = authorised_request<Me>(state, *client, device->id, [&](const Credentials& credentials) {
    // Made afresh for each try: the public key is worked out from the
    // record every time and its working copy wiped at once.
    RequestBody body = RequestBody::json(register_body(*device, state.client_version, terms_version));
    return request_me(*client, Method::Post, url, body, credentials);
  });
  // Unlike fetch_me, this reads no 403 as a gone account; the tests check that not_registered
  // stays an ordinary refusal here.
  if (!me) return std::unexpected(std::move(me.error()));
  apply_me(state, *me);
  return {};
}

void apply_me(CloudState& state, const Me& me) {
  std::optional<std::string> this_device;
  {
    std::lock_guard cloud(state.lock);
    state.account_id = me.account.id;
    // The id is read under the lock, so the status names this computer only when a record is held
    // at this moment.
    if (state.device) this_device = state.device->id;
  }
  {
    std::lock_guard cloud(state.lock);
    AccountStatus& s = state.status;
    s.state = AccountState::SignedIn;
    s.email = me.account.email;
    s.devices = me.devices;
    s.this_device = std::move(this_device);
    s.terms_version.reset();
    s.sign_in_url.reset();
    s.cloud_data_deleted = false;
    s.problem.reset();
  }
  // Published after the lock is released.
  publish_account_status(state);
}

void mark_needs_terms(CloudState& state, std::string_view terms_version) {
  {
    std::lock_guard cloud(state.lock);
    state.status.state = AccountState::NeedsTerms;
    // Only the state and the terms version change; the e-mail, device list and the rest of the
    // status stay as they were.
    state.status.terms_version = std::string(terms_version);
  }
  publish_account_status(state);
}

void sign_out_device(CloudState& state) {
  SignOutCopy copy = copy_for_sign_out(state);
  auto client = new_cloud_client(state);
  // Nothing is sent without a session or when no client can be made, but the local clean-up below
  // runs in every case.
  if (copy.session && client) {
    // Removal needs both a device record and an access token; without a token only the revocation
    // is sent.
    if (copy.device && copy.access) remove_this_device(*client, *copy.device, *copy.access);
    if (copy.session->issuer.revocation_endpoint) revoke_session(*client, *copy.session);
  }
  // The copies hold the refresh and access tokens, so they are wiped here.
  if (copy.session) wipe(copy.session->refresh);
  if (copy.access) wipe(*copy.access);
  // Forgotten only after the requests, which used the copies rather than the state.
  forget_cloud_secrets(state);
  {
    std::lock_guard cloud(state.lock);
    // The whole status is replaced by the signed-out status for this server, then published
    // outside the lock.
    state.status = signed_out_status(state.server);
  }
  publish_account_status(state);
}

}  // namespace morvel::cloud
