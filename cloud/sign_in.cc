/*
 * Runs the sign-in job. It fetches the service's capabilities, follows the issuer they name to its
 * discovery document and requires the two to agree. It then hands that Issuer to loopback_sign_in
 * for the browser step, keeps and holds the resulting session, and finally asks the service who
 * the account is. Each failure before the browser step returns at once, so nothing is published
 * until the issuer is settled. hold_new_session replaces the held session under refresh_lock, so a
 * concurrent refresh cannot write the old one back.
 */
#include "cloud/sign_in.h"

#include "cloud/authorised.h"
#include "cloud/codes.h"
#include "cloud/device.h"
#include "cloud/endpoints.h"
#include "cloud/json_read.h"
#include "cloud/loopback_sign_in.h"
#include "cloud/paths.h"
#include "cloud/url.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// GET an absolute URL without a token and read the answer with `read`; an
// answer that does not read is Unreadable "<path>: <why>".
template <typename T, typename Read>
HttpResult<T> get_document(HttpClient& client, const std::string& url, Read read) {
  // Sent without credentials: capabilities and discovery are read before any session exists.
  auto answer = request_value(client, Method::Get, url, {}, nullptr, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Result<T> document = read(*answer);
  if (!document) {
    // The error is prefixed by the URL's path, for example "/v1/capabilities: missing field
    // `features`".
    return std::unexpected(HttpError{HttpError::Unreadable{url_path(url) + ": " + document.error().text()}});
  }
  return std::move(*document);
}

// The capabilities and the issuer they name, checked against its own
// discovery document.
HttpResult<std::pair<Capabilities, Issuer>> find_issuer(HttpClient& client) {
  auto capabilities = get_document<Capabilities>(client, client.url(paths::kCapabilities), read_capabilities);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  // The trimmed issuer is both the base of the discovery URL and the value kept in the session.
  const std::string issuer = without_trailing_slashes(capabilities->issuer);
  const std::string discovery_url = issuer + std::string(paths::kDiscovery);
  // The discovery URL is built from text the server supplied, so it must pass the server URL
  // policy before it is fetched.
  if (auto allowed = check_server_url(discovery_url); !allowed) return std::unexpected(std::move(allowed.error()));
  auto discovery = get_document<Discovery>(client, discovery_url, read_discovery);
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  // Trailing slashes are ignored on both sides. Any other difference means the document belongs to
  // another issuer and is refused.
  if (without_trailing_slashes(discovery->issuer) != issuer) {
    return std::unexpected(HttpError{
        HttpError::Unreadable{"the discovery document names " + discovery->issuer + ", not " + issuer}});
  }
  Issuer found{issuer, capabilities->client_id, std::move(discovery->authorization_endpoint),
               std::move(discovery->token_endpoint), std::move(discovery->revocation_endpoint)};
  return std::pair{std::move(*capabilities), std::move(found)};
}

// Who the account is, now that a session is held: a new computer on the
// account registers at once, a new account waits for its terms.
AccountResult<void> learn_account(CloudState& state, HttpClient& client, const std::string& terms_version) {
  auto device = device_identity(state);
  if (!device) return failed_message(device.error().text());
  const std::string url = client.url(paths::kMe);
  // The /me request is authorised with the session just held and this computer's device id.
  AccountResult<Me> me = authorised_request<Me>(state, client, device->id, [&](const Credentials& credentials) {
    return request_me(client, Method::Get, url, {}, credentials);
  });
  if (me) {
    apply_me(state, *me);
    return {};
  }
  const HttpError* refusal = me.error().http();
  // The 401 rule already signed out a computer the account used to know.
  if (refusal && refusal->is_refusal(401, codes::kDeviceUnknown)) return register_device(state, terms_version);
  // A 403 with the not-registered code means a new account. It waits for the terms version from
  // the capabilities, and the call counts as a success.
  if (refusal && refusal->is_refusal(403, codes::kNotRegistered)) {
    mark_needs_terms(state, terms_version);
    return {};
  }
  return std::unexpected(std::move(me.error()));
}

}  // namespace

Result<Capabilities> read_capabilities(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct Capabilities"));
  MORVEL_TRY_VOID(r.only({"version", "minClient", "issuer", "clientId", "idp", "termsVersion", "features"}));
  Capabilities c;
  MORVEL_TRY(c.version, r.text("version"));
  MORVEL_TRY(c.min_client, r.text("minClient"));
  MORVEL_TRY(c.issuer, r.text("issuer"));
  MORVEL_TRY(c.client_id, r.text("clientId"));
  MORVEL_TRY(c.idp, r.text("idp"));
  if (c.idp != "mock" && c.idp != "oidc") return fail("unknown variant `" + c.idp + "`, expected `mock` or `oidc`");
  MORVEL_TRY(c.terms_version, r.text("termsVersion"));
  MORVEL_TRY(c.features, r.texts("features"));
  return c;
}

Result<Discovery> read_discovery(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct Discovery"));
  Discovery d;
  MORVEL_TRY(d.issuer, r.text("issuer"));
  MORVEL_TRY(d.authorization_endpoint, r.text("authorization_endpoint"));
  MORVEL_TRY(d.token_endpoint, r.text("token_endpoint"));
  MORVEL_TRY(d.revocation_endpoint, r.optional_text("revocation_endpoint"));
  return d;
}

void hold_new_session(CloudState& state, KeptSession session, HeldToken token, std::optional<VaultKey> vault_key) {
  // Held while the session is kept and replaced, so a refresh in flight
  // cannot put the old one back.
  std::lock_guard refresh(state.refresh_lock);
  // The store is written before the in-memory session changes.
  keep_session(*state.secrets, session);
  std::lock_guard cloud(state.lock);
  // The outgoing refresh token is wiped before its holder is overwritten.
  if (state.session) wipe(state.session->refresh);
  if (vault_key) state.vault_key = std::move(vault_key);  // the one held before zeroes itself
  state.session = std::move(session);
  state.token = std::move(token);
}

AccountResult<void> sign_in(CloudState& state, bool prompt) {
  auto client = new_cloud_client(state);
  if (!client) return failed(std::move(client.error()));
  auto found = find_issuer(*client);
  if (!found) return failed(std::move(found.error()));
  auto& [capabilities, issuer] = *found;

  auto result = loopback_sign_in(state, *client, issuer, prompt);
  if (!result) return failed(std::move(result.error()));
  // Without a refresh token the session could not be renewed, so the sign-in fails before anything
  // is kept or held.
  if (!result->token.refresh) return failed_message("the issuer gave no refresh token");
  const IdClaims& claims = *result->token.claims;
  // A token without an email is kept with an empty string.
  KeptSession session{*result->token.refresh, issuer, claims.email.value_or(""), claims.auth_time, claims.sub};
  const std::string email = session.email;
  hold_new_session(state, std::move(session), std::move(result->token), std::move(result->vault_key));
  {
    // Status fields change under state.lock, and they are published after the lock is released.
    std::lock_guard cloud(state.lock);
    state.status.email = email;
    state.status.problem.reset();
  }
  publish_account_status(state);
  // Runs last, because its request is authorised by the session held above.
  return learn_account(state, *client, capabilities.terms_version);
}

}  // namespace morvel::cloud
