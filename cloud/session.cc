/*
 * Keeps the signed-in session and hands out access tokens. Sessions are serialized to compact JSON
 * and read back, token-endpoint answers are read, and ID-token claims are checked before a token
 * is held. access_token reads CloudState under "cloud", then takes "cloud refresh" and reads it
 * again, so at most one refresh runs at a time; it then calls token_request, accept_token_answer
 * and keep_session, and stores the result under "cloud" last. Strings that carry tokens are wiped
 * once they have been copied, parsed or kept, and forget_cloud_secrets clears memory before it
 * clears the store.
 */
#include "cloud/session.h"

#include <algorithm>
#include <chrono>

#include "cloud/json_read.h"
#include "cloud/log_targets.h"
#include "cloud/state.h"
#include "cloud/url.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/utf8.h"
#include "proto/message.h"

namespace morvel::cloud {
namespace {

// A held token is used at most this long, whatever the issuer says, so that
// the deadline is always a time the clock can reach.
constexpr uint64_t kLongestLifetime = 24 * 60 * 60;

// Only access_token is required here. The first read that fails returns its error at once through
// MORVEL_TRY, so a partly filled answer is never returned.
Result<TokenAnswer> read_token_answer(const Json& doc) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(doc, "struct TokenAnswer"));
  TokenAnswer answer;
  MORVEL_TRY(answer.access_token, r.text("access_token"));
  MORVEL_TRY(answer.refresh_token, r.optional_text("refresh_token"));
  MORVEL_TRY(answer.id_token, r.optional_text("id_token"));
  MORVEL_TRY(answer.expires_in, r.optional_u64("expires_in"));
  MORVEL_TRY(answer.vault_sealed, r.optional_text("vault_sealed"));
  MORVEL_TRY(answer.vault_status, r.optional_text("vault_status"));
  return answer;
}

// The payload is checked for UTF-8 before it is parsed. iss, sub, aud and exp are required. aud is
// kept as raw Json because it may be a text or an array, which is_for handles.
Result<IdClaims> read_claims(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("the claims are not UTF-8 text");
  MORVEL_TRY(Json doc, proto::parse_json_line(text));
  MORVEL_TRY(ObjectReader r, ObjectReader::open(doc, "struct IdClaims"));
  IdClaims claims;
  MORVEL_TRY(claims.iss, r.text("iss"));
  MORVEL_TRY(claims.sub, r.text("sub"));
  MORVEL_TRY(claims.aud, r.any("aud"));
  MORVEL_TRY(claims.exp, r.i64("exp"));
  MORVEL_TRY(claims.nonce, r.optional_text("nonce"));
  MORVEL_TRY(claims.email, r.optional_text("email"));
  MORVEL_TRY(claims.auth_time, r.optional_i64("auth_time"));
  return claims;
}

// aud "abc" with client "abc" matches, and so does ["x","abc"]. An empty array, a number, an
// object, or an array without that text never matches.
bool is_for(const Json& aud, const std::string& client_id) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == client_id;
  if (!aud.is_array()) return false;
  return std::any_of(aud.begin(), aud.end(),
                     [&](const Json& one) { return one.is_string() && one.get_ref<const std::string&>() == client_id; });
}

// A clock set before 1970 gives 0 rather than a negative count.
int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The token is treated as expiring 60 seconds early and then clamped. For example, 3600 gives
// 3540, 30 gives 0 and then 10, 100000 gives 99940 and then 86400, and no expires_in gives 240.
std::chrono::seconds lifetime_of(const std::optional<uint64_t>& expires_in) {
  if (!expires_in) return std::chrono::seconds(240);
  uint64_t seconds = *expires_in >= 60 ? *expires_in - 60 : 0;
  return std::chrono::seconds(std::clamp<uint64_t>(seconds, 10, kLongestLifetime));
}

// Absent optional members are written as JSON null, which read_kept_session accepts back as
// absent.
void put_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    proto::write_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// Writes the JSON by hand, in the shape that read_kept_session reads by key.
std::string kept_session_json(const KeptSession& s) {
  const Issuer& i = s.issuer;
  std::string out;
  // Room for the worst escaping up front, so that no reallocation leaves a
  // copy of the refresh token behind.
  size_t texts = s.refresh.size() + i.issuer.size() + i.client_id.size() + i.authorization_endpoint.size() +
                 i.token_endpoint.size() + i.revocation_endpoint.value_or("").size() + s.email.size() +
                 s.sub.value_or("").size();
  out.reserve(200 + 6 * texts);
  out += "{\"refresh\":";
  proto::write_json_string(out, s.refresh);
  out += ",\"issuer\":{\"issuer\":";
  proto::write_json_string(out, i.issuer);
  out += ",\"client_id\":";
  proto::write_json_string(out, i.client_id);
  out += ",\"authorization_endpoint\":";
  proto::write_json_string(out, i.authorization_endpoint);
  out += ",\"token_endpoint\":";
  proto::write_json_string(out, i.token_endpoint);
  out += ",\"revocation_endpoint\":";
  put_text_or_null(out, i.revocation_endpoint);
  out += "},\"email\":";
  proto::write_json_string(out, s.email);
  out += ",\"auth_time\":";
  // auth_time is written as a bare decimal number, or as null when it is absent.
  out += s.auth_time ? std::to_string(*s.auth_time) : "null";
  out += ",\"sub\":";
  put_text_or_null(out, s.sub);
  out += '}';
  return out;
}

// The nested issuer object gets its own reader. revocation_endpoint, auth_time and sub may be
// missing or null.
Result<KeptSession> read_kept_session(std::string_view text) {
  MORVEL_TRY(Json doc, proto::parse_json_line(text));
  MORVEL_TRY(ObjectReader r, ObjectReader::open(doc, "struct KeptSession"));
  KeptSession s;
  MORVEL_TRY(s.refresh, r.text("refresh"));
  MORVEL_TRY(Json issuer, r.any("issuer"));
  MORVEL_TRY(ObjectReader ir, ObjectReader::open(issuer, "struct Issuer"));
  MORVEL_TRY(s.issuer.issuer, ir.text("issuer"));
  MORVEL_TRY(s.issuer.client_id, ir.text("client_id"));
  MORVEL_TRY(s.issuer.authorization_endpoint, ir.text("authorization_endpoint"));
  MORVEL_TRY(s.issuer.token_endpoint, ir.text("token_endpoint"));
  MORVEL_TRY(s.issuer.revocation_endpoint, ir.optional_text("revocation_endpoint"));
  MORVEL_TRY(s.email, r.text("email"));
  MORVEL_TRY(s.auth_time, r.optional_i64("auth_time"));
  MORVEL_TRY(s.sub, r.optional_text("sub"));
  // s.refresh now holds its own copy of the token, so the copy inside the parsed document is wiped
  // before the document is destroyed.
  if (auto it = doc.find("refresh"); it != doc.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  return s;
}

// The visitor needs an overload for every alternative of the variant, or std::visit does not
// compile.
std::string account_error_text(const AccountError& error) {
  struct Text {
    std::string operator()(const HttpError& e) const { return http_error_text(e); }
    std::string operator()(const AccountError::Cancelled&) const { return "the sign-in was cancelled"; }
    std::string operator()(const AccountError::TimedOut&) const { return "the sign-in did not finish in time"; }
    std::string operator()(const AccountError::IssuerRefused& e) const { return "the issuer refused: " + e.code; }
    std::string operator()(const AccountError::Message& e) const { return e.text; }
  };
  return std::visit(Text{}, error.value);
}

HttpResult<TokenAnswer> token_request(HttpClient& client, const std::string& token_endpoint, std::string form,
                                      bool repeatable) {
  // After the move, wipe clears whatever the moved-from form still holds. The WipeBody guard below
  // clears the body bytes on every return path.
  RequestBody body = RequestBody::form(std::move(form));
  wipe(form);
  struct WipeBody {
    RequestBody& body;
    ~WipeBody() { wipe(body.bytes); }
  } wipe_body{body};

  // Attempts are numbered 0, 1 and 2. If attempt 0 cannot connect, it retries as attempt 1; a
  // failure on attempt 2 returns Unreachable, so there are at most three sends.
  for (int attempt = 0;; ++attempt) {
    auto answer = send_request(client, Method::Post, token_endpoint, body, nullptr, !repeatable);
    if (!answer) {
      const TransportFailure& failure = answer.error();
      if (attempt < 2 && (failure.could_not_connect || (failure.interrupted && repeatable))) {
        retry_after_transport_failure(client, token_endpoint, failure, attempt + 1);
        continue;
      }
      return std::unexpected(HttpError{HttpError::Unreachable{failure.text}});
    }
    // A code exchange must not run twice, and an issuer that fails now is
    // asked again by the next request anyway: a 5xx is final here.
    if (answer->status >= 500) {
      return std::unexpected(
          HttpError{HttpError::Unreachable{url_path(token_endpoint) + " answered " + std::to_string(answer->status)}});
    }
    // Any other status outside 2xx (1xx, 3xx or 4xx) becomes a server error built from the body.
    // access_token tests that error with refused().
    if (answer->status < 200 || answer->status >= 300) {
      return std::unexpected(server_error_from(answer->status, answer->body));
    }
    auto doc = read_answer_json(token_endpoint, answer->body);
    // The body holds tokens, so it is wiped right after parsing, whether or not the parse
    // succeeded.
    wipe(answer->body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto read = read_token_answer(*doc);
    // A well-formed JSON body of the wrong shape becomes Unreadable, prefixed with the endpoint's
    // path.
    if (!read) return std::unexpected(HttpError{HttpError::Unreadable{url_path(token_endpoint) + ": " + read.error().text()}});
    return std::move(*read);
  }
}

// An answer without an ID token is accepted only when no nonce is expected, as on a refresh. The
// claims are taken from the second dot-separated segment. For "a.b.c" the dots are at 1 and 3, so
// "b" is decoded. Without a second dot the rest of the text is decoded, and without any dot the
// token is "not a JWT".
std::expected<HeldToken, AccountError> accept_token_answer(TokenAnswer answer, const Issuer& issuer,
                                                           const std::optional<std::string>& nonce) {
  std::optional<IdClaims> claims;
  if (!answer.id_token) {
    if (nonce) return std::unexpected(AccountError::message("the sign-in returned no ID token"));
  } else {
    const std::string& jwt = *answer.id_token;
    size_t first_dot = jwt.find('.');
    std::optional<std::vector<uint8_t>> payload;
    if (first_dot != std::string::npos) {
      size_t second_dot = jwt.find('.', first_dot + 1);
      std::string_view middle = std::string_view(jwt).substr(
          first_dot + 1, second_dot == std::string::npos ? std::string::npos : second_dot - first_dot - 1);
      payload = base64url_decode(middle);
    }
    if (!payload) return std::unexpected(AccountError::message("the ID token is not a JWT"));
    auto read = read_claims(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!read) return std::unexpected(AccountError::message("the ID token's claims: " + read.error().text()));
    claims = std::move(*read);

    std::string_view iss = claims->iss;
    while (iss.ends_with('/')) iss.remove_suffix(1);
    if (iss != issuer.issuer) return std::unexpected(AccountError::message("the ID token is from " + claims->iss));
    if (!is_for(claims->aud, issuer.client_id))
      return std::unexpected(AccountError::message("the ID token is for another client"));
    // Up to two minutes past its expiry still passes, for clocks that differ.
    if (claims->exp < unix_seconds_now() - 120)
      return std::unexpected(AccountError::message("the ID token has expired"));
    // This compares two optionals, so a missing nonce claim counts as a mismatch whenever a nonce
    // was expected.
    if (nonce && claims->nonce != nonce)
      return std::unexpected(AccountError::message("the ID token's nonce does not match"));
  }

  HeldToken held;
  held.access = std::move(answer.access_token);
  // The deadline is on the steady clock, so changes to the wall clock do not move it.
  held.deadline = std::chrono::steady_clock::now() + lifetime_of(answer.expires_in);
  held.refresh = std::move(answer.refresh_token);
  held.claims = std::move(claims);
  return held;
}

// Seen records which token was observed before the wait. After "cloud refresh" is taken, a valid
// token that differs from it must come from another thread's refresh and is returned, even when
// force is set. If the token is unchanged, this thread refreshes.
TokenOutcome access_token(CloudState& state, HttpClient& client, bool force) {
  struct Seen {
    std::string access;
    std::chrono::steady_clock::time_point deadline;
    bool operator==(const Seen&) const = default;
  };
  // The look copies the session and token under "cloud" and releases it, so no request is made
  // while "cloud" is held.
  auto look = [&state](std::optional<KeptSession>& session, std::optional<Seen>& token) {
    std::lock_guard cloud(state.lock);
    session = state.session;
    token.reset();
    if (state.token) token = Seen{state.token->access, state.token->deadline};
  };

  std::optional<KeptSession> session;
  std::optional<Seen> seen;
  look(session, seen);
  if (!session) return std::nullopt;
  if (!force && seen && seen->deadline > std::chrono::steady_clock::now()) return seen->access;

  std::lock_guard refresh(state.refresh_lock);
  std::optional<Seen> now_held;
  look(session, now_held);
  // A sign-out while this thread waited leaves no session, so there is nothing to refresh.
  if (!session) return std::nullopt;
  if (now_held && now_held->deadline > std::chrono::steady_clock::now() && (!seen || *now_held != *seen)) {
    return now_held->access;  // another thread refreshed while this one waited
  }

  const std::string& endpoint = session->issuer.token_endpoint;
  // The endpoint is checked against the URL policy before the refresh token is sent to it.
  if (auto allowed = check_server_url(endpoint); !allowed) return std::unexpected(AccountError{allowed.error()});
  auto answer = token_request(client, endpoint,
                              form_body({{"grant_type", "refresh_token"},
                                         {"client_id", session->issuer.client_id},
                                         {"refresh_token", session->refresh}}),
                              true);
  if (!answer) {
    // The issuer no longer takes the refresh token: the account decides what
    // signing out means; the session stays for it to see.
    if (answer.error().refused()) return std::nullopt;
    return std::unexpected(AccountError{std::move(answer.error())});
  }
  // The rotated token is copied before the answer is moved. When the issuer sends none, the old
  // refresh token stays in the session.
  std::optional<std::string> rotated = answer->refresh_token;
  auto held = accept_token_answer(std::move(*answer), session->issuer, std::nullopt);
  if (!held) return std::unexpected(std::move(held.error()));
  if (rotated) session->refresh = std::move(*rotated);
  // The session is kept while only "cloud refresh" is held; "cloud" is taken only afterwards, to
  // publish the session and token.
  keep_session(*state.secrets, *session);

  // The access token is copied first because held is moved into state below.
  std::string access = held->access;
  std::lock_guard cloud(state.lock);
  state.session = std::move(*session);
  state.token = std::move(*held);
  return access;
}

void keep_session(vault::SecretStore& secrets, const KeptSession& session) {
  // The JSON holds the refresh token, so it is wiped after keep, whether or not keep succeeded.
  std::string text = kept_session_json(session);
  auto kept = secrets.keep(std::string(kSessionSecret), bytes_of(text));
  wipe(text);
  if (!kept) {
    log_event(LogLevel::Warn, log_target::kSession, "the session could not be kept; it lasts until Morvel quits",
              {field_error("error", kept.error())});
  }
}

// "cloud refresh" is held across the store call, so forget_cloud_secrets cannot run between the
// account check and the write. A missing session or a different account returns success without
// writing anything.
Result<void> keep_for_sign_in(CloudState& state, std::string_view account, std::string_view name,
                              std::span<const uint8_t> bytes) {
  std::lock_guard refresh(state.refresh_lock);
  {
    std::lock_guard cloud(state.lock);
    if (!state.session || state.account_id != account) return {};
  }
  return state.secrets->keep(std::string(name), bytes);
}

void forget_cloud_secrets(CloudState& state) {
  // Held throughout, so that a refresh in flight cannot put back the
  // session, or keep its secret again, after this has forgotten it.
  std::lock_guard refresh(state.refresh_lock);
  {
    std::lock_guard cloud(state.lock);
    // Secrets are wiped in place before the optionals are reset.
    if (state.session) wipe(state.session->refresh);
    if (state.token) {
      wipe(state.token->access);
      if (state.token->refresh) wipe(*state.token->refresh);
    }
    // The keys inside zero themselves as they go.
    state.session.reset();
    state.token.reset();
    state.device.reset();
    state.account_id.reset();
    state.vault_key.reset();
  }
  // Every name is tried even when an earlier one fails, and each failure is logged with the
  // secret's name.
  for (std::string_view name : {kSessionSecret, kDeviceSecret, kDekSecret, kPairingSecret, kStartSecret}) {
    auto forgotten = state.secrets->forget(std::string(name));
    if (!forgotten) {
      log_event(LogLevel::Warn, log_target::kSession, "a cloud secret could not be forgotten",
                {field_display("secret", name), field_error("error", forgotten.error())});
    }
  }
}

}  // namespace morvel::cloud
