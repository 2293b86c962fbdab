// The signed-in session and its tokens: the kept session (the issuer's
// refresh token and configuration, kept as the secret "cloud-session"), the
// access token held in memory, the one routine through which every request
// gets an access token, the checks an ID token must pass, and forgetting
// every cloud secret at sign-out.
//
//   auto token = access_token(state, client, /*force=*/false);
//   if (!token) note(account_error_text(token.error()));
//   else if (!*token) ... signed out
//   else send with Credentials{**token, device_id};
//
// Thread-safety: `access_token` runs on the "cloud", "sync" and
// "sync-events" threads at once; at most one refresh is in flight ("cloud
// refresh", taken before "cloud"), and "cloud" is never held across a
// request or a secret-store call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/crypto.h"
#include "cloud/http.h"
#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::cloud {

struct CloudState;

// The sign-in configuration: where the issuer is and who the agent is to it.
struct Issuer {
  std::string issuer;  // without trailing "/"
  std::string client_id;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;

  bool operator==(const Issuer&) const = default;
};

// What outlives the process: kept as "cloud-session".
struct KeptSession {
  std::string refresh;  // the refresh token
  Issuer issuer;
  std::string email;
  std::optional<int64_t> auth_time;  // seconds since 1970
  // The account's subject at the issuer; sessions kept before it was
  // recorded have none.
  std::optional<std::string> sub;

  bool operator==(const KeptSession&) const = default;
};

// {"refresh":…,"issuer":{"issuer","client_id","authorization_endpoint",
// "token_endpoint","revocation_endpoint"},"email":…,"auth_time":…,"sub":…},
// compact, absent values as null. The text holds the refresh token: wipe it once kept.
std::string kept_session_json(const KeptSession& session);
// Reads that text back ("sub" may be missing); any other shape is an error
// naming what is wrong.
Result<KeptSession> read_kept_session(std::string_view text);

// The checked claims of an ID token. Unknown members are ignored.
struct IdClaims {
  std::string iss;
  std::string sub;
  Json aud;  // a text or an array of texts is meaningful
  int64_t exp = 0;
  std::optional<std::string> nonce;
  std::optional<std::string> email;
  std::optional<int64_t> auth_time;

  bool operator==(const IdClaims&) const = default;
};

// The token endpoint's answer. Unknown members are ignored.
struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> vault_sealed;
  std::optional<std::string> vault_status;  // read, not acted on
};

// The access token in memory; never written anywhere.
struct HeldToken {
  std::string access;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::string> refresh;  // the refresh token of the same answer
  std::optional<IdClaims> claims;      // when the answer had an ID token
  std::optional<VaultKey> vault_key;   // after a sign-in only
};

// The failure of an account operation.
struct AccountError {
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  struct IssuerRefused {
    std::string code;
    bool operator==(const IssuerRefused&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };

  std::variant<HttpError, Cancelled, TimedOut, IssuerRefused, Message> value;

  bool operator==(const AccountError&) const = default;

  static AccountError message(std::string text) { return {Message{std::move(text)}}; }
};

// "the sign-in was cancelled", "the sign-in did not finish in time", "the
// issuer refused: <code>", the HttpError's own text, or the message.
std::string account_error_text(const AccountError& error);

// An access token (nothing: signed out), or the failure.
using TokenOutcome = std::expected<std::optional<std::string>, AccountError>;

// A token for a request: the held one while it is valid (and `force` is
// false), else a fresh one from the issuer, unless another thread has
// refreshed meanwhile. A refusal by the issuer means signed out; the session
// is left for the caller to deal with.
TokenOutcome access_token(CloudState& state, HttpClient& client, bool force);

// Posts a form to the issuer's token endpoint, without credentials. A failure
// to connect is tried again (at most three attempts); an interrupted one only
// when `repeatable`; a 5xx answer never.
HttpResult<TokenAnswer> token_request(HttpClient& client, const std::string& token_endpoint, std::string form,
                                      bool repeatable);

// Checks the answer's ID token against the issuer (and the nonce a sign-in
// expects) and makes the held token; failures are Messages. The signature is
// not checked: the token comes straight from the issuer's token endpoint,
// reached under the URL policy.
std::expected<HeldToken, AccountError> accept_token_answer(TokenAnswer answer, const Issuer& issuer,
                                                           const std::optional<std::string>& nonce);

// Keeps the session as "cloud-session"; a refusal is logged and the session
// lasts in memory until the agent quits.
void keep_session(vault::SecretStore& secrets, const KeptSession& session);

// Keeps `bytes` as the secret `name` of the sign-in to `account`, unless
// that sign-in has ended meanwhile (signed out, or another account signed
// in): nothing is written then, and that is no failure. Held against
// forget_cloud_secrets, so a sync round that ends after a sign-out never
// puts back a secret the sign-out forgot.
Result<void> keep_for_sign_in(CloudState& state, std::string_view account, std::string_view name,
                              std::span<const uint8_t> bytes);

// Empties the session, token, device record, account id and vault key in
// memory (key bytes zeroed), then forgets "cloud-session", "cloud-device",
// "cloud-dek", "cloud-pairing" and "cloud-dek-start", each even when the one
// before could not be forgotten.
void forget_cloud_secrets(CloudState& state);

}  // namespace morvel::cloud
