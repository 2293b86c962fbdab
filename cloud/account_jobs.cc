// The work of each account job, run on the "cloud" thread.
#include <chrono>

#include "cloud/account.h"
#include "cloud/authorised.h"
#include "cloud/device.h"
#include "cloud/endpoints.h"
#include "cloud/loopback_sign_in.h"
#include "cloud/paths.h"
#include "cloud/sign_in.h"
#include "cloud/url.h"
#include "core/utf8.h"
#include "proto/message.h"

namespace morvel::cloud {
namespace {

// A sign-in at least this old is confirmed afresh before the account goes.
constexpr int64_t kRecentSignIn = 240;

// Wall-clock seconds since the Unix epoch. The kept session's auth_time is compared against this
// value to judge how recent the sign-in was.
int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The id arrives already lower-cased. If it matches this computer's own record (for example, a
// request for "AB12" arrives as "ab12" and equals own "ab12"), the computer is signed out locally
// and nothing is sent. Any other id is deleted at the service, and then the account is fetched
// again.
AccountResult<void> forget_other_device(CloudState& state, const std::string& id) {
  std::optional<std::string> own;
  {
    // Only the id is copied out under "cloud", so the lock is released before any request is made.
    std::lock_guard cloud(state.lock);
    if (state.device) own = state.device->id;
  }
  // With no device record, `own` is empty and never equals an id, so the id goes to the service.
  if (own == id) {
    sign_out_device(state);
    return {};
  }
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  auto device = device_identity(state);
  if (!device) return failed_message(device.error().text());
  // An id that cannot be one path segment is refused, never sent.
  auto segment = path_segment(id);
  if (!segment) return failed(std::move(segment.error()));
  auto removed = authorised_value(state, *client, device->id, Method::Delete, client->url(paths::device(*segment)));
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Fetching the account again replaces the status's device list, so the removed computer drops
  // out of it.
  return fetch_me(state);
}

AccountResult<void> rename_this_device(CloudState& state, const std::string& name) {
  // Names are trimmed before they are queued, so a name of only spaces arrives here empty and
  // succeeds without a request.
  if (name.empty()) return {};
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  auto device = device_identity(state);
  if (!device) return failed_message(device.error().text());
  std::string body = "{\"name\":";
  // The name is written as an escaped JSON string, giving for example {"name":"Studio"}.
  proto::write_json_string(body, name);
  body += '}';
  const std::string url = client->url(paths::kThisDevice);
  auto answer = authorised_value(state, *client, device->id, Method::Patch, url, RequestBody::json(std::move(body)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto devices = read_device_list(*answer);
  // The answer must read as a device list. If it doesn't, the error names the URL path followed by
  // the reader's text.
  if (!devices) return failed(HttpError{HttpError::Unreadable{url_path(url) + ": " + devices.error().text()}});

  std::string kept;
  {
    std::lock_guard cloud(state.lock);
    if (state.device) {
      state.device->name = name;
      // The serialised record holds the device's private key, which is why the copy is wiped right
      // after it is kept.
      kept = device_record_json(*state.device);
    }
  }
  // The service already has the new name; a record kept with the old one is
  // renamed again by the next rename.
  if (!kept.empty()) (void)state.secrets->keep(std::string(kDeviceSecret), bytes_of(kept));
  wipe(kept);
  {
    std::lock_guard cloud(state.lock);
    // The service's list replaces the shown devices. The job's end then publishes a second time,
    // once busy is cleared.
    state.status.devices = std::move(*devices);
  }
  publish_account_status(state);
  return {};
}

// The fresh sign-in that confirms a deletion must be the same account: the
// same subject when the kept session knows it, else the same e-mail address
// (ASCII case aside), an empty or missing address matching nothing.
bool same_account(const KeptSession& kept, const IdClaims& fresh) {
  if (kept.sub) return fresh.sub == *kept.sub;
  const std::string theirs = fresh.email.value_or("");
  return !kept.email.empty() && !theirs.empty() && ascii_lower(kept.email) == ascii_lower(theirs);
}

AccountResult<void> confirm_sign_in(CloudState& state, HttpClient& client, const KeptSession& kept) {
  // The third argument makes the issuer show its sign-in page again (the URL carries
  // prompt=login), even though a session exists.
  auto fresh = loopback_sign_in(state, client, kept.issuer, true);
  if (!fresh) return failed(std::move(fresh.error()));
  const IdClaims& claims = *fresh->token.claims;
  // A different account fails as a refused sign-in, and the kept session is left as it was.
  if (!same_account(kept, claims)) return failed(AccountError{AccountError::IssuerRefused{"another account"}});
  // The refresh token and address fall back to the kept ones when the issuer omits them. The fresh
  // auth_time makes a deletion right after this one count as recent.
  KeptSession renewed{fresh->token.refresh.value_or(kept.refresh), kept.issuer, claims.email.value_or(kept.email),
                      claims.auth_time, claims.sub};
  hold_new_session(state, std::move(renewed), std::move(fresh->token), std::move(fresh->vault_key));
  return {};
}

AccountResult<void> delete_this_account(CloudState& state) {
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  std::optional<KeptSession> kept;
  {
    std::lock_guard cloud(state.lock);
    kept = state.session;
  }
  if (!kept) return failed_signed_out();
  // Example: signed in 100 s ago, 100 < 240, so the deletion goes ahead at once. Signed in 240 s
  // ago, or with no auth_time, the browser must confirm first.
  const bool recent = kept->auth_time && unix_seconds_now() - *kept->auth_time < kRecentSignIn;
  if (!recent) {
    auto confirmed = confirm_sign_in(state, *client, *kept);
    if (!confirmed) {
      // The local copy's refresh token is wiped on both paths, failure and success.
      wipe(kept->refresh);
      return confirmed;
    }
  }
  wipe(kept->refresh);
  auto device = device_identity(state);
  if (!device) return failed_message(device.error().text());
  const std::string url = client->url(paths::kAccount);
  auto answer = authorised_value(state, *client, device->id, Method::Delete, url);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The answer only has to read as {"deleted": bool}.
  if (auto deleted = read_deleted(*answer); !deleted) {
    return failed(HttpError{HttpError::Unreadable{url_path(url) + ": " + deleted.error().text()}});
  }
  // The kept cloud secrets are dropped before the status turns signed-out.
  forget_cloud_secrets(state);
  {
    std::lock_guard cloud(state.lock);
    state.status = signed_out_status(state.server);
    // The flag marks that this sign-out came from a deletion, not an ordinary sign-out.
    state.status.cloud_data_deleted = true;
  }
  publish_account_status(state);
  return {};
}

AccountResult<void> job_work(CloudState& state, const AccountJob& job) {
  switch (job.kind) {
    case AccountJob::Kind::SignIn:
      return sign_in(state, job.prompt);
    case AccountJob::Kind::AcceptTerms:
      return register_device(state, job.text);
    case AccountJob::Kind::Refresh:
      return fetch_me(state);
    case AccountJob::Kind::SignOut:
      sign_out_device(state);
      return {};
    case AccountJob::Kind::ForgetDevice:
      return forget_other_device(state, job.text);
    case AccountJob::Kind::RenameDevice:
      return rename_this_device(state, job.text);
    case AccountJob::Kind::DeleteAccount:
      return delete_this_account(state);
  }
  // Reached only for a kind value outside the enum; it does no work.
  return {};
}

}  // namespace

// Busy is cleared by whichever job ends, even while other jobs still wait in the queue. A failure
// returns early through `note_account_failure`, so this function neither clears busy nor publishes
// in that case.
void run_account_job(CloudState& state, const AccountJob& job) {
  AccountResult<void> done = job_work(state, job);
  if (!done) {
    note_account_failure(state, done.error());
    return;
  }
  {
    std::lock_guard cloud(state.lock);
    state.status.busy = false;
  }
  publish_account_status(state);
}

}  // namespace morvel::cloud
