// How a failed account job, or a request made for the sync worker, shows in
// the account status: the problem code, the state after a sign-in that did
// not finish, and the reset when the server no longer knows this computer.
//
//   AccountResult<void> done = fetch_me(state);
//   if (!done) note_account_failure(state, done.error());   // logs, writes the problem, publishes
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "cloud/http_error.h"
#include "cloud/session.h"
#include "cloud/state.h"

namespace morvel::cloud {

struct AccountFailure {
  // The server no longer accepts this computer's sign-in, or a job needed a
  // session and none is kept.
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };

  std::variant<HttpError, SignedOut, AccountError> value;

  bool operator==(const AccountFailure&) const = default;

  static AccountFailure signed_out() { return {SignedOut{}}; }
  bool is_signed_out() const { return std::holds_alternative<SignedOut>(value); }
  // The HttpError inside, directly or inside an AccountError.
  const HttpError* http() const;
};

template <typename T = void>
using AccountResult = std::expected<T, AccountFailure>;

inline std::unexpected<AccountFailure> failed(HttpError error) {
  return std::unexpected(AccountFailure{std::move(error)});
}
inline std::unexpected<AccountFailure> failed(AccountError error) {
  return std::unexpected(AccountFailure{std::move(error)});
}
inline std::unexpected<AccountFailure> failed_signed_out() { return std::unexpected(AccountFailure::signed_out()); }
// A message shown as it stands.
inline std::unexpected<AccountFailure> failed_message(std::string text) {
  return failed(AccountError{AccountError::Message{std::move(text)}});
}

// The failure's text, as log lines and tests see it.
std::string account_failure_text(const AccountFailure& failure);

// Writes the failure into the status and publishes it, ending the job that
// failed: HTTP failures keep the state (a sign-in in progress ends), a
// SignedOut failure forgets every cloud secret and resets the account, and
// a sign-in that was cancelled, timed out or refused ends its waiting.
void note_account_failure(CloudState& state, const AccountFailure& failure);

// Ends a job: busy false, no sign-in URL, a sign-in in progress becomes
// signed in when a session is kept and signed out when not, the problem
// replaced by `problem` (none clears it); then publishes.
void finish_sign_in(CloudState& state, std::optional<AccountProblem> problem);

}  // namespace morvel::cloud
