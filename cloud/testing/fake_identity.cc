// The fake sign-in issuer: discovery, authorization with PKCE, the token
// endpoint for codes and refresh tokens, and revocation.
#include <openssl/sha.h>

#include "cloud/testing/fake_cloud_state.h"
#include "cloud/testing/vault_seal.h"
#include "cloud/url.h"
#include "core/base64.h"

namespace morvel::cloud::testing {
namespace {

// Builds an HTML page answer. authorize uses it both for refusals and as the body of its 302
// redirect.
ServerAnswer page(int status, const std::string& text) {
  ServerAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", "text/html; charset=utf-8"}};
  answer.body = "<!doctype html><p>" + text + "</p>";
  return answer;
}

// Must match the client's PKCE hashing, because exchange_code compares this hash with the
// challenge stored with the code.
std::string s256(std::string_view verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(digest);
}

// Builds an ID token with alg none: the header and the claims are each base64url-encoded and
// joined by dots, and the empty signature segment follows the last dot.
std::string unsigned_jwt(const Json& claims) {
  const std::string header = R"({"alg":"none","typ":"JWT"})";
  const std::string body = claims.dump();
  return base64url_encode(bytes_of(header)) + "." + base64url_encode(bytes_of(body)) + ".";
}

// Whether the form holds exactly these names (grant_type among them).
bool has_exactly(const std::map<std::string, std::string>& form, std::initializer_list<const char*> names) {
  // Checking the size and then each name rules out both extra and missing fields. Repeated names
  // never get this far, because parse_pairs refuses them.
  if (form.size() != names.size()) return false;
  for (const char* name : names) {
    if (!form.contains(name)) return false;
  }
  return true;
}

// The token answer for an account; the caller holds the mutex.
Json token_answer(FakeCloud::State& s, const FakeAccount& account, int64_t auth_time,
                  const std::optional<std::string>& nonce, const std::optional<std::string>& refresh) {
  // Stores the access token with its expiry, taken from token_lifetime or 3600 seconds when that
  // is unset, so the service's authorise can check it.
  const int64_t now = s.now();
  std::string access = random_token("at-");
  s.access_tokens[access] = {account.id, now + s.token_lifetime.value_or(3600), true, auth_time};
  Json claims = {{"iss", s.base_url + "/oidc"}, {"sub", account.id},   {"aud", "morvel-agent"},
                 {"exp", now + 3600},           {"iat", now},          {"email", account.email},
                 {"auth_time", auth_time}};
  // The nonce is included only when the authorization sent one; refreshes pass none.
  if (nonce) claims["nonce"] = *nonce;
  Json answer = {{"access_token", access}, {"token_type", "Bearer"}, {"id_token", unsigned_jwt(claims)}};
  // expires_in appears only when a lifetime is configured.
  if (s.token_lifetime) answer["expires_in"] = *s.token_lifetime;
  if (refresh) answer["refresh_token"] = *refresh;
  return answer;
}

ServerAnswer authorize(FakeCloud::State& s, const ServerRequest& r) {
  auto query = parse_pairs(r.query);
  if (!query) return page(400, "a parameter was given twice");
  auto& q = *query;
  // Checks the request's shape before taking the lock. A challenge of 43 characters is what an
  // unpadded base64url SHA-256 digest gives.
  if (q["response_type"] != "code" || q["client_id"] != "morvel-agent" ||
      !q["redirect_uri"].starts_with("http://127.0.0.1:") || q["state"].empty() || q["code_challenge"].size() != 43 ||
      q["code_challenge_method"] != "S256") {
    return page(400, "not an authorization request this issuer takes");
  }
  std::lock_guard lock(s.mutex);
  FakeAccount* account = nullptr;
  // login_hint picks the account by email, and without a hint the first account added is used. An
  // unknown hint leaves no account, and the answer is a 400 page.
  if (auto hint = q.find("login_hint"); hint != q.end()) {
    account = s.account_by_email(hint->second);
  } else if (!s.accounts.empty()) {
    account = s.accounts.front().get();
  }
  if (!account) return page(400, "no such account");
  std::string location = q["redirect_uri"] + "?";
  // A scripted error is consumed by this single authorization, and no code is issued for it.
  if (s.next_authorization_error) {
    location += "error=" + percent_encode(*s.next_authorization_error);
    s.next_authorization_error.reset();
  } else {
    std::string code = random_token("code-");
    FakeCode grant{account->id, q["client_id"], q["redirect_uri"], q["code_challenge"], std::nullopt, std::nullopt};
    if (q.contains("nonce")) grant.nonce = q["nonce"];
    if (q.contains("vault_public_key")) grant.vault_public_key = q["vault_public_key"];
    // Stores everything the exchange must later match: client, redirect URI, challenge and the
    // optional nonce and vault key.
    s.codes[code] = grant;
    location += "code=" + percent_encode(code);
  }
  // The state is echoed back whether the redirect carries a code or an error.
  location += "&state=" + percent_encode(q["state"]);
  ServerAnswer answer = page(302, "signed in");
  answer.headers.emplace_back("location", location);
  return answer;
}

ServerAnswer exchange_code(FakeCloud::State& s, std::map<std::string, std::string>& form) {
  if (!has_exactly(form, {"grant_type", "client_id", "redirect_uri", "code", "code_verifier"})) {
    return error_answer(400, "invalid_request", "the form is not a code exchange");
  }
  std::lock_guard lock(s.mutex);
  auto it = s.codes.find(form["code"]);
  // An unknown code and a spent code get the same refusal.
  if (it == s.codes.end() || it->second.used) return error_answer(400, "invalid_grant", "unknown or used code");
  FakeCode& code = it->second;
  code.used = true;  // single use, whether or not the rest checks out
  if (code.client_id != form["client_id"] || code.redirect_uri != form["redirect_uri"] ||
      s256(form["code_verifier"]) != code.challenge) {
    return error_answer(400, "invalid_grant", "the code was not given for this request");
  }
  FakeAccount* account = s.account_by_id(code.account_id);
  if (!account) return error_answer(400, "invalid_grant", "the account is gone");
  // A code exchange counts as a fresh sign-in, so auth_time is now; refreshes of this token keep
  // this time.
  const int64_t auth_time = s.now();
  std::string refresh = random_token("rt-");
  s.refresh_tokens[refresh] = {account->id, 0, true, auth_time};
  Json answer = token_answer(s, *account, auth_time, code.nonce, refresh);
  // The vault is sealed only when a key was sent and delivery is switched on. A key that does not
  // decode to 32 bytes is skipped, and the answer then has no vault_sealed.
  if (code.vault_public_key && s.deliver_vault) {
    auto public_key = base64url_decode(*code.vault_public_key);
    if (public_key && public_key->size() == 32) {
      answer["vault_sealed"] = x1_seal(std::span<const uint8_t, 32>(public_key->data(), 32),
                                       vault_entries_json(account->vault_kid, account->vault_key.bytes()));
      answer["vault_status"] = "sealed";
    }
  }
  return json_answer(200, answer);
}

ServerAnswer refresh(FakeCloud::State& s, std::map<std::string, std::string>& form) {
  if (!has_exactly(form, {"grant_type", "client_id", "refresh_token"})) {
    return error_answer(400, "invalid_request", "the form is not a refresh");
  }
  std::lock_guard lock(s.mutex);
  auto it = s.refresh_tokens.find(form["refresh_token"]);
  // Here client_id is compared with the literal morvel-agent.
  if (form["client_id"] != "morvel-agent" || it == s.refresh_tokens.end() || !it->second.live) {
    return error_answer(400, "invalid_grant", "the refresh token is not live");
  }
  FakeAccount* account = s.account_by_id(it->second.account_id);
  if (!account) return error_answer(400, "invalid_grant", "the account is gone");
  std::optional<std::string> rotated;
  // The original sign-in time carries over to the new access token and to any rotated refresh
  // token.
  const int64_t auth_time = it->second.auth_time;
  // With rotation on, the presented token dies and a new one is returned. With rotation off, the
  // answer has no refresh_token and the old token stays live.
  if (s.rotate_refresh) {
    it->second.live = false;
    rotated = random_token("rt-");
    s.refresh_tokens[*rotated] = {account->id, 0, true, auth_time};
  }
  return json_answer(200, token_answer(s, *account, auth_time, std::nullopt, rotated));
}

ServerAnswer token(FakeCloud::State& s, const ServerRequest& r) {
  if (header_value(r.headers, "content-type") != "application/x-www-form-urlencoded") {
    return error_answer(400, "invalid_request", "the token endpoint takes a form");
  }
  auto form = parse_pairs(r.body);
  if (!form) return error_answer(400, "invalid_request", "a field was given twice");
  // A missing grant_type reads as empty and falls through to unsupported_grant_type.
  const std::string grant = (*form)["grant_type"];
  if (grant == "authorization_code") return exchange_code(s, *form);
  if (grant == "refresh_token") return refresh(s, *form);
  return error_answer(400, "unsupported_grant_type");
}

ServerAnswer revoke(FakeCloud::State& s, const ServerRequest& r) {
  auto form = parse_pairs(r.body);
  // Unlike the token endpoint, revocation does not check the content type.
  if (!form || !has_exactly(*form, {"token", "token_type_hint", "client_id"})) {
    return error_answer(400, "invalid_request", "the form is not a revocation");
  }
  std::lock_guard lock(s.mutex);
  // Only refresh tokens are revoked; an unknown token or an access token still gets the 200
  // answer.
  if (auto it = s.refresh_tokens.find((*form)["token"]); it != s.refresh_tokens.end()) it->second.live = false;
  return ServerAnswer{};  // 200, empty
}

}  // namespace

// Routes identity requests by method and path. The discovery document derives every endpoint from
// base_url plus /oidc.
ServerAnswer identity_answer(FakeCloud::State& s, const ServerRequest& r) {
  if (r.method == "GET" && r.path == "/oidc/.well-known/openid-configuration") {
    const std::string issuer = s.base_url + "/oidc";
    return json_answer(200, {{"issuer", issuer},
                             {"authorization_endpoint", issuer + "/authorize"},
                             {"token_endpoint", issuer + "/token"},
                             {"revocation_endpoint", issuer + "/revoke"},
                             {"response_types_supported", {"code"}},
                             {"code_challenge_methods_supported", {"S256"}}});
  }
  if (r.method == "GET" && r.path == "/oidc/authorize") return authorize(s, r);
  if (r.method == "POST" && r.path == "/oidc/token") return token(s, r);
  if (r.method == "POST" && r.path == "/oidc/revoke") return revoke(s, r);
  return error_answer(404, "not_found");
}

}  // namespace morvel::cloud::testing
