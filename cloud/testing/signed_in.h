// Cloud states for the account tests: the tuning that trusts the fake and
// keeps waits short, and a state signed in at the fake as a finished sign-in
// leaves it (a kept session, a fresh access token, this computer registered
// with the account), without going through the browser.
#pragma once

#include <chrono>
#include <string>

#include "cloud/device.h"
#include "cloud/endpoints.h"
#include "cloud/state.h"
#include "cloud/testing/fake_cloud.h"

namespace morvel::cloud::testing {

// An answer the fake gives instead of its own.
inline CannedAnswer canned(int status, std::string body) {
  CannedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

inline Issuer issuer_of(const FakeCloud& fake) {
  return {fake.issuer(), fake.client_id(), fake.authorization_endpoint(), fake.token_endpoint(),
          fake.revocation_endpoint()};
}

inline CloudTuning tuning_for(const FakeCloud& fake,
                              std::chrono::milliseconds sign_in_wait = std::chrono::seconds(60),
                              std::chrono::milliseconds refresh_every = std::chrono::hours(1)) {
  return {fake.client_options(), sign_in_wait, refresh_every};
}

inline int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The session a sign-in of `email` at the fake `seconds_ago` would keep.
inline KeptSession session_at(FakeCloud& fake, const std::string& email, int64_t seconds_ago = 0) {
  return {fake.issue_refresh_token(email), issuer_of(fake), email, unix_seconds() - seconds_ago, std::nullopt};
}

// Signs `state` in as `email`: session, token, and this computer registered
// (the account accepts the terms "2024-01" if it had not). Gives whether the
// registration went through.
inline bool sign_in_directly(FakeCloud& fake, CloudState& state, const std::string& email, int64_t seconds_ago = 0) {
  {
    std::lock_guard cloud(state.lock);
    state.session = session_at(fake, email, seconds_ago);
    state.token = HeldToken{fake.issue_access_token(email), std::chrono::steady_clock::now() + std::chrono::hours(1),
                            std::nullopt, std::nullopt, std::nullopt};
  }
  return register_device(state, "2024-01").has_value();
}

}  // namespace morvel::cloud::testing
