/*
 * Turns account failures into the account status shown to the user. note_account_failure
 * dispatches on the failure's kind. HTTP errors are logged and mapped to an AccountProblem by
 * problem_of, and a signed-out answer forgets the cloud secrets and resets the status as signed
 * out elsewhere. Sign-in errors each choose a problem of their own. Every path ends in
 * publish_account_status, directly or through finish_sign_in. account_failure_text and
 * AccountFailure::http give a failure's text and its HTTP error, if it has one.
 */
#include "cloud/failure.h"

#include "cloud/codes.h"
#include "cloud/log_targets.h"
#include "core/log.h"

namespace morvel::cloud {
namespace {

AccountProblem problem_of(const HttpError& error) {
  struct Problem {
    AccountProblem operator()(const HttpError::UpdateRequired&) const { return AccountProblem::UpdateRequired; }
    AccountProblem operator()(const HttpError::Refused& r) const {
      // Only the terms-changed code has a problem of its own; any other refusal, such as a 401
      // invalid_token, becomes Failed.
      return r.error == codes::kTermsChanged ? AccountProblem::TermsChanged : AccountProblem::Failed;
    }
    AccountProblem operator()(const HttpError::Unreachable&) const { return AccountProblem::Unreachable; }
    AccountProblem operator()(const HttpError::Unreadable&) const { return AccountProblem::Failed; }
    AccountProblem operator()(const HttpError::Message&) const { return AccountProblem::Failed; }
  };
  return std::visit(Problem{}, error.value);
}

// Rule A: the request failed; the account stays as it was.
void note_http_failure(CloudState& state, const HttpError& error) {
  log_event(LogLevel::Warn, log_target::kAccount, "an account request failed",
            {field_text("error", http_error_text(error))});
  // The account's state moves only when it is signing in. A signed-in account stays signed in but
  // carries the problem.
  finish_sign_in(state, problem_of(error));
}

// Rule B: the server no longer knows this computer.
void note_signed_out(CloudState& state) {
  log_event(LogLevel::Warn, log_target::kAccount, "this computer was signed out of Morvel from elsewhere");
  forget_cloud_secrets(state);
  {
    std::lock_guard cloud(state.lock);
    // The status is replaced whole by a signed-out one for the same server, and the problem is set
    // afterwards so the replacement does not erase it.
    state.status = signed_out_status(state.server);
    state.status.problem = AccountProblem::SignedOutElsewhere;
  }
  publish_account_status(state);
}

void note_account_error(CloudState& state, const AccountError& error) {
  struct Note {
    CloudState& state;
    void operator()(const HttpError& e) const { note_http_failure(state, e); }
    // A cancelled sign-in stores no problem, which clears any earlier one.
    void operator()(const AccountError::Cancelled&) const { finish_sign_in(state, std::nullopt); }
    void operator()(const AccountError::TimedOut&) const { finish_sign_in(state, AccountProblem::SignInTimedOut); }
    void operator()(const AccountError::IssuerRefused& e) const {
      log_event(LogLevel::Warn, log_target::kAccount, "the issuer refused", {field_text("code", e.code)});
      finish_sign_in(state, AccountProblem::SignInRefused);
    }
    void operator()(const AccountError::Message& e) const {
      log_event(LogLevel::Warn, log_target::kAccount, "a sign-in could not be completed", {field_text("why", e.text)});
      finish_sign_in(state, AccountProblem::SignInRefused);
    }
  };
  std::visit(Note{state}, error.value);
}

}  // namespace

const HttpError* AccountFailure::http() const {
  if (const auto* e = std::get_if<HttpError>(&value)) return e;
  // An AccountError yields a pointer only in its HTTP case. SignedOut and the other kinds give
  // null. The pointer points into this failure and is valid only while it lives.
  if (const auto* a = std::get_if<AccountError>(&value)) return std::get_if<HttpError>(&a->value);
  return nullptr;
}

std::string account_failure_text(const AccountFailure& failure) {
  struct Text {
    std::string operator()(const HttpError& e) const { return http_error_text(e); }
    std::string operator()(const AccountFailure::SignedOut&) const { return "this computer was signed out"; }
    std::string operator()(const AccountError& e) const { return account_error_text(e); }
  };
  return std::visit(Text{}, failure.value);
}

void note_account_failure(CloudState& state, const AccountFailure& failure) {
  struct Note {
    CloudState& state;
    void operator()(const HttpError& e) const { note_http_failure(state, e); }
    void operator()(const AccountFailure::SignedOut&) const { note_signed_out(state); }
    void operator()(const AccountError& e) const { note_account_error(state, e); }
  };
  std::visit(Note{state}, failure.value);
}

void finish_sign_in(CloudState& state, std::optional<AccountProblem> problem) {
  bool session_kept = false;
  {
    std::lock_guard cloud(state.lock);
    session_kept = state.session.has_value();
  }
  {
    // What the first look saw decides, even when a session came or went in
    // between.
    std::lock_guard cloud(state.lock);
    AccountStatus& s = state.status;
    s.busy = false;
    s.sign_in_url.reset();
    // A sign-in still in progress settles on SignedIn when a session was held and on SignedOut
    // otherwise. Any other state is kept; only busy, the sign-in URL and the problem change.
    if (s.state == AccountState::SigningIn) s.state = session_kept ? AccountState::SignedIn : AccountState::SignedOut;
    s.problem = problem;
  }
  publish_account_status(state);
}

}  // namespace morvel::cloud
