/*
 * Keeps the CloudState's account fields behind its "cloud" mutex, and each accessor holds it only
 * long enough to copy or move one field out. Publication works the same way. It copies the status
 * and the sign-in watch under the lock, then calls the sink and the watch after releasing it. A
 * sink or hook may therefore take "cloud" itself without deadlocking. Whether sync may run is
 * judged by one helper that expects the lock to be held already. Publication compares that
 * helper's answer with signed_in_published to decide whether the watch is due.
 */
#include "cloud/state.h"

namespace morvel::cloud {

CloudState::CloudState(std::string server, std::shared_ptr<vault::SecretStore> secrets, AccountSink sink,
                       CloudTuning tuning)
    : server(std::move(server)),
      secrets(std::move(secrets)),
      account_sink(std::move(sink)),
      tuning(std::move(tuning)),
      status(signed_out_status(this->server)) {}

HttpResult<HttpClient> new_cloud_client(const CloudState& state) {
  return new_http_client(state.server, state.client_version, state.tuning.http);
}

AccountStatus account_status(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.status;
}

namespace {

// The caller must hold "cloud". SignedIn alone is not enough: with no account id or no device
// record this still answers false.
bool signed_in_locked(const CloudState& state) {
  return state.status.state == AccountState::SignedIn && state.account_id && state.device;
}

}  // namespace

void publish_account_status(CloudState& state) {
  // The copy shares nothing with the state: a change made while the sink
  // runs reaches clients with the next publication.
  AccountStatus copy;
  AccountHook told;
  {
    std::lock_guard cloud(state.lock);
    copy = state.status;
    const bool signed_in = signed_in_locked(state);
    // Only a flip counts. For example, if signed_in_published is false and the account now has
    // SignedIn, an id and a device, the flag becomes true and the watch is copied. A second
    // publication with the same answer copies nothing.
    if (signed_in != state.signed_in_published) {
      state.signed_in_published = signed_in;
      // The hook is copied so it can run outside the lock, and a concurrent watch_sign_in cannot
      // replace it mid-call.
      told = state.sign_in_watch;
    }
  }
  if (state.account_sink) state.account_sink(copy);
  if (told) told();
}

void watch_sign_in(CloudState& state, AccountHook watch) {
  std::lock_guard cloud(state.lock);
  state.sign_in_watch = std::move(watch);
  state.signed_in_published = signed_in_locked(state);
}

void set_account_check(CloudState& state, AccountHook check) {
  std::lock_guard cloud(state.lock);
  state.account_check = std::move(check);
}

void ask_account_check(CloudState& state) {
  AccountHook check;
  {
    std::lock_guard cloud(state.lock);
    // Copied under the lock and called after it, so a check that takes "cloud" cannot deadlock.
    check = state.account_check;
  }
  if (check) check();
}

bool is_signed_in(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return signed_in_locked(state);
}

std::optional<std::string> account_id(CloudState& state) {
  std::lock_guard cloud(state.lock);
  return state.account_id;
}

std::string account_email(CloudState& state) {
  std::lock_guard cloud(state.lock);
  // The kept session's e-mail wins over the one in the public status.
  if (state.session) return state.session->email;
  return state.status.email.value_or("");
}

std::optional<VaultKey> take_vault_key(CloudState& state) {
  std::lock_guard cloud(state.lock);
  std::optional<VaultKey> key = std::move(state.vault_key);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // makes the next take return nothing.
  state.vault_key.reset();
  return key;
}

AccountStatus signed_out_status(const std::string& server) {
  AccountStatus status;
  status.server = server;
  return status;
}

}  // namespace morvel::cloud
