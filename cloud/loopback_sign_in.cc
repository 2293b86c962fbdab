/*
 * Runs one browser sign-in from the authorization URL to checked tokens. loopback_sign_in checks
 * the authorization endpoint and opens the listener so its port can go into the redirect URI. It
 * then draws fresh values, publishes the URL through CloudState and blocks in wait_for_code. The
 * returned code goes through exchange_code, the sealed vault key is opened with this sign-in's key
 * pair, and accept_token_answer checks the answer against the nonce. The port must exist before
 * the values are made, and the values must exist before the URL is shown.
 */
#include "cloud/loopback_sign_in.h"

#include "cloud/keys.h"
#include "cloud/loopback_listener.h"
#include "cloud/loopback_query.h"
#include "cloud/url.h"
#include "core/base64.h"
#include "core/log.h"
#include "vault/random.h"

namespace morvel::cloud {
namespace {

using Failure = std::unexpected<AccountError>;

Failure message(std::string text) { return Failure(AccountError::message(std::move(text))); }

// The values made afresh for one sign-in; nothing of an earlier attempt is
// used again.
struct SignInValues {
  // The same text goes into the authorization URL and into the code exchange's form.
  std::string redirect_uri;
  // Sent in the URL and compared by the listener with the callback's state.
  std::string state;
  // Sent in the URL and later given to accept_token_answer to check the token answer against.
  std::string nonce;
  PkcePair pkce;
  // Only its public key goes into the URL; the pair is kept to open the issuer's seal.
  KeyPair vault_pair;

  // Runs on every return path of loopback_sign_in, including after a make_values failure that left
  // some fields empty.
  ~SignInValues() {
    wipe(state);
    wipe(nonce);
    wipe(pkce.verifier);
  }
};

std::expected<std::string, AccountError> random_text() {
  // 16 random bytes give 22 characters of URL-safe Base64 without padding.
  std::array<uint8_t, 16> bytes{};
  if (auto drawn = vault::fill_random(bytes, "no randomness"); !drawn) return message(drawn.error().text());
  return base64url_encode(bytes);
}

// Fills v in place and stops at the first failure, returning that error and leaving later fields
// unset.
std::expected<void, AccountError> make_values(SignInValues& v, uint16_t port) {
  v.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  auto state = random_text();
  if (!state) return Failure(std::move(state.error()));
  v.state = std::move(*state);
  auto nonce = random_text();
  if (!nonce) return Failure(std::move(nonce.error()));
  v.nonce = std::move(*nonce);
  auto pkce = make_pkce_pair();
  if (!pkce) return Failure(std::move(pkce.error()));
  v.pkce = std::move(*pkce);
  auto pair = new_vault_key_pair();
  if (!pair) return message(crypto_error_text(pair.error()));
  v.vault_pair = std::move(*pair);
  return {};
}

std::string authorization_url(const Issuer& issuer, const SignInValues& v, bool prompt) {
  QueryPairs pairs = {{"response_type", "code"},
                      {"client_id", issuer.client_id},
                      {"redirect_uri", v.redirect_uri},
                      {"scope", "openid email"},
                      {"state", v.state},
                      {"nonce", v.nonce},
                      {"code_challenge", v.pkce.challenge},
                      {"code_challenge_method", "S256"},
                      {"vault_public_key", base64url_encode(v.vault_pair.public_key)}};
  // prompt=login is added last, and only when it is asked for.
  if (prompt) pairs.emplace_back("prompt", "login");
  return issuer.authorization_endpoint + "?" + query_text(pairs);
}

void show_sign_in_url(CloudState& state, std::string url) {
  {
    std::lock_guard cloud(state.lock);
    AccountStatus& s = state.status;
    // Only a signed-out account moves to SigningIn and has cloud_data_deleted cleared. Any other
    // state keeps its value but still gets the new URL, and any earlier problem is dropped.
    if (s.state == AccountState::SignedOut) {
      s.state = AccountState::SigningIn;
      s.cloud_data_deleted = false;
    }
    s.sign_in_url = std::move(url);
    s.problem.reset();
  }
  // Published after the lock is released.
  publish_account_status(state);
}

std::expected<TokenAnswer, AccountError> exchange_code(HttpClient& client, const Issuer& issuer,
                                                       const SignInValues& v, std::string code) {
  // The code is wiped on this early return as well as after the form is built.
  if (auto allowed = check_server_url(issuer.token_endpoint); !allowed) {
    wipe(code);
    return Failure(AccountError{std::move(allowed.error())});
  }
  std::string form = form_body({{"grant_type", "authorization_code"},
                                {"client_id", issuer.client_id},
                                {"redirect_uri", v.redirect_uri},
                                {"code", code},
                                {"code_verifier", v.pkce.verifier}});
  // Wiped as soon as the form holding it is built, before the request goes out.
  wipe(code);
  // A code is good once: the exchange is never sent twice.
  auto answer = token_request(client, issuer.token_endpoint, std::move(form), false);
  if (!answer) return Failure(AccountError{std::move(answer.error())});
  return std::move(*answer);
}

}  // namespace

std::expected<SignInResult, AccountError> loopback_sign_in(CloudState& state, HttpClient& client, const Issuer& issuer,
                                                           bool prompt) {
  // The browser is sent there with the state, the challenge and the vault
  // public key: it gets the same policy as every other issuer address.
  if (auto allowed = check_server_url(issuer.authorization_endpoint); !allowed) {
    return Failure(AccountError{std::move(allowed.error())});
  }
  // Opened before any value is drawn, because the redirect URI carries its port.
  auto listener = LoopbackListener::open();
  if (!listener) return message(listener.error().text());
  SignInValues values;
  if (auto made = make_values(values, listener->port()); !made) return Failure(std::move(made.error()));

  show_sign_in_url(state, authorization_url(issuer, values, prompt));
  // The deadline starts after the URL is published, so the whole sign_in_wait is left for the
  // user.
  const auto deadline = std::chrono::steady_clock::now() + state.tuning.sign_in_wait;
  auto code = listener->wait_for_code(values.state, state.sign_in_cancelled, deadline);
  if (!code) return Failure(std::move(code.error()));

  auto answer = exchange_code(client, issuer, values, std::move(*code));
  if (!answer) return Failure(std::move(answer.error()));
  std::optional<VaultKey> vault_key;
  // A seal that does not open is logged with only the crypto error's text. The sign-in still
  // succeeds, without a vault key.
  if (answer->vault_sealed) {
    auto opened = open_vault_seal(values.vault_pair, *answer->vault_sealed);
    if (opened) {
      vault_key = std::move(*opened);
    } else {
      log_event(LogLevel::Warn, "morvel_cloud::session", "the vault key from the sign-in did not open",
                {field_text("error", crypto_error_text(opened.error()))});
    }
  }
  // The nonce of this sign-in is handed over for the answer's check.
  auto held = accept_token_answer(std::move(*answer), issuer, values.nonce);
  if (!held) return Failure(std::move(held.error()));

  {
    std::lock_guard cloud(state.lock);
    // Only the success path clears the URL; every failure returns before this point.
    state.status.sign_in_url.reset();
  }
  publish_account_status(state);
  return SignInResult{issuer, std::move(*held), std::move(vault_key)};
}

}  // namespace morvel::cloud
