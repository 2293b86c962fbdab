// The cloud service and its sign-in issuer, faked in-process on 127.0.0.1
// for tests and benchmarks. Every path the agent uses is served with the
// records and refusals the agent relies on; bodies are read strictly (a
// malformed one is answered 400). Tests can script canned answers per method
// and path, shape tokens and the clock, read every request back, and push
// events to the open event streams.
//
//   FakeCloud fake;                                 // plain HTTP; {.tls = true} for HTTPS
//   fake.add_account("ada@example.com");
//   fake.script("GET", "/v1/sync/state", {.status = 503});
//   auto client = new_http_client(fake.base_url(), "0.0.1", fake.client_options());
//   ...
//   fake.wait_for([](const LoggedRequest& r) { return r.path == "/v1/sync/push"; }, 10s);
//
// Identity provider, under issuer() = base_url() + "/oidc": discovery;
// "/authorize" (a 302 to the redirect URI with code and state, the account
// chosen by "login_hint", else the first one added); "/token" (codes: S256
// PKCE, single use, same client and redirect URI; refresh tokens, optionally
// rotated); "/revoke". ID tokens are unsigned JWTs with iss, sub, aud, exp,
// iat, nonce, email and auth_time; a sign-in that sent "vault_public_key"
// gets "vault_sealed" with the account's vault key.
//
// Thread-safety: every method may be called from any thread while the
// server's own threads serve requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/http.h"
#include "cloud/testing/loopback_server.h"

namespace morvel::cloud::testing {

struct FakeCloudOptions {
  bool tls = false;
  // The names the TLS certificate is made out to.
  std::vector<std::string> certificate_hosts = {"127.0.0.1", "localhost"};
};

// One scripted answer, given instead of the fake's own for the next request
// with that method and path.
struct CannedAnswer {
  int status = 200;
  std::string body;
  HeaderList headers;  // a redirect: {{"location", url}}
  std::chrono::milliseconds delay{0};
  bool drop = false;  // after the delay, close the connection without answering
  // The fake's own answer, only held back by `delay` or lost by `drop`: the
  // request takes effect either way (status, body and headers are unused).
  bool served = false;
  // Only a request from this device (its "x-morvel-device") takes the
  // answer; others pass it by. Empty: the next request, whoever sends it.
  std::string device;
};

struct LoggedRequest {
  std::string method;
  std::string path;   // as sent, percent-encoding kept
  std::string query;
  HeaderList headers;  // in the order sent
  std::string body;
  std::chrono::steady_clock::time_point time;

  std::string header(std::string_view name) const { return header_value(headers, name); }
};

// What a browser saw when it opened a URL: no redirect is followed.
struct BrowserVisit {
  long status = 0;  // 0 when nothing answered
  std::string location;
  std::string body;
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  // Ends the open event streams, stops the server and joins its threads.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base_url() const;
  std::string issuer() const;
  std::string client_id() const;
  std::string authorization_endpoint() const;
  std::string token_endpoint() const;
  std::string revocation_endpoint() const;
  // The test authority's certificate in TLS mode, else empty.
  const std::string& ca_file() const;
  // Client options that trust the fake (its CA in TLS mode) and wait 10 ms
  // and 20 ms between attempts instead of 300 ms and 1.2 s.
  HttpOptions client_options() const;

  // ---- identity provider ----
  // An account the issuer knows, not yet registered with the service; gives
  // its id. It gets a vault key of its own. Added again after the account was
  // deleted, an e-mail names a new account under an id of its own, as the
  // account made afresh by signing in again; the old one stays deleted.
  std::string add_account(const std::string& email);
  VaultKey vault_key(const std::string& email) const;
  // The next authorization redirects with this "error" instead of a code.
  void fail_next_authorization(std::string error);
  // "expires_in" of token answers (3600 by default); nothing leaves it out.
  void set_token_lifetime(std::optional<int64_t> expires_in);
  // Whether a refresh answers with a new refresh token (and retires the old
  // one). On by default.
  void set_refresh_rotation(bool rotate);
  // Whether sign-ins deliver the account's vault key (on by default); off,
  // the issuer answers as one that keeps no vault, so a computer signing in
  // can only be paired.
  void set_vault_delivery(bool deliver);
  // Shifts the fake's clock (token expiry and every time it writes).
  void set_clock_offset(std::chrono::seconds offset);
  // An access token the service takes for the account, valid `lifetime`.
  std::string issue_access_token(const std::string& email, std::chrono::seconds lifetime = std::chrono::hours(1));
  // A live refresh token for the account, as a sign-in would leave.
  std::string issue_refresh_token(const std::string& email);

  // ---- service ----
  // Records per page of /v1/sync/changes (100 by default).
  void set_page_size(size_t records);
  // The account's current data-key id on the service.
  std::optional<std::string> data_key_id(const std::string& email) const;
  // Sends an event to the account's open streams.
  void emit_event(const std::string& email, const std::string& kind,
                  const std::optional<std::string>& device_id = std::nullopt);
  size_t open_event_streams() const;
  // Event streams begun since the fake started, ended ones included.
  size_t event_streams_begun() const;
  // Ends every open event stream (the clients see the answer end).
  void end_event_streams();
  // While refused, the device's requests for the event stream are answered
  // 503, as a service that cannot be reached would.
  void refuse_event_streams(const std::string& device_id, bool refuse);

  // While unreachable, every request the device sends is answered 503, as a
  // service it cannot reach would (its sign-ins at the issuer still go on).
  void set_unreachable(const std::string& device_id, bool unreachable);

  // ---- scripting and the request log ----
  void script(const std::string& method, const std::string& path, CannedAnswer answer);
  std::vector<LoggedRequest> requests() const;
  size_t count(std::string_view method, std::string_view path) const;
  // The first logged request that matches, waiting up to `timeout` for one.
  std::optional<LoggedRequest> wait_for(const std::function<bool(const LoggedRequest&)>& match,
                                        std::chrono::milliseconds timeout) const;
  void clear_log();

  // Opens a URL the way a browser would, without following a redirect.
  BrowserVisit visit(const std::string& url) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace morvel::cloud::testing
