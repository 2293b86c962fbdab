// The one way the cloud code speaks HTTP: to the cloud service and to the
// sign-in issuer's token and revocation endpoints.
//
//   auto client = new_http_client(cloud_base_url(), "0.0.1");
//   if (!client) return client.error();
//   auto state = request_value(*client, Method::Get, client->url(paths::kSyncState), {}, &credentials, false);
//
// What every request does: HTTPS with certificate checks, or plain HTTP to
// this computer only (the URL policy of cloud/url.h, applied when the client
// is made and by callers to issuer endpoints); redirects are never followed,
// so a bearer token never travels to a "Location"; proxies never carry
// loopback traffic; 20 s per request; an answer body of at most 48 MiB, read
// as UTF-8 whatever the status; the headers x-morvel-client, then
// authorization and x-morvel-device when there are credentials, then the
// body's content type, and the user agent "morvel/<version>".
//
// Thread-safety: an `HttpClient` belongs to one thread at a time (each job,
// sync round and event stream makes its own); the free functions take no
// lock. `init_http` must run once before the first client, at start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/http_error.h"

namespace morvel::cloud {

using Json = nlohmann::json;

// Limits and trust of a client. The defaults are the product's; tests
// shorten waits and limits and hand in their own certificate authority.
struct HttpOptions {
  std::chrono::milliseconds request_limit{20'000};
  std::size_t max_body = 50'331'648;  // 48 MiB
  // Waits before the second and the third attempt.
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::milliseconds(300),
                                                        std::chrono::milliseconds(1200)};
  // When set, a PEM file whose certificate authorities are trusted instead
  // of the system's.
  std::string ca_file;
};

enum class Method : uint8_t { Get, Post, Put, Patch, Delete };

// What a request sends.
struct RequestBody {
  enum class Kind : uint8_t { None, Json, Form };
  Kind kind = Kind::None;
  std::string bytes;

  static RequestBody json(std::string text) { return {Kind::Json, std::move(text)}; }
  static RequestBody form(std::string bytes) { return {Kind::Form, std::move(bytes)}; }
};

// Who asks: the access token and this computer's device id. Never logged.
struct Credentials {
  std::string access_token;
  std::string device_id;
};

// No complete answer was read.
struct TransportFailure {
  std::string text;                // the transport's own description
  bool could_not_connect = false;  // nothing was sent: no address, no connection, refused, or timed out first
  bool interrupted = false;        // never set by this transport: a retry is decided by the flag above
  bool operator==(const TransportFailure&) const = default;
};

// An answer of any status.
struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};

// The base URL, the client value (the agent's version) and one connection.
class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const std::string& base_url() const { return base_url_; }
  const std::string& version() const { return version_; }
  const HttpOptions& options() const { return options_; }
  // The base URL followed by a path that begins with "/".
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

 private:
  struct Connection;
  HttpClient(std::string base_url, std::string version, HttpOptions options, std::unique_ptr<Connection> connection);
  friend HttpResult<HttpClient> new_http_client(std::string_view, std::string_view, HttpOptions);
  friend std::expected<HttpAnswer, TransportFailure> send_request(HttpClient&, Method, const std::string&,
                                                                  const RequestBody&, const Credentials*, bool);

  std::string base_url_;
  std::string version_;
  HttpOptions options_;
  std::unique_ptr<Connection> connection_;
};

// Sets up the HTTP library for the process. Start-up calls it before any
// thread starts; later calls do nothing.
void init_http();

// A client for the tidied base URL (white space and trailing "/" removed),
// which must pass the URL policy (its Message otherwise).
HttpResult<HttpClient> new_http_client(std::string_view base_url, std::string_view version, HttpOptions options = {});

// Sends one request to an absolute URL. With a body the method is PUT or
// PATCH when named, else POST; without one it is DELETE when named, else GET.
// `at_most_once` sends it over a connection of its own: on a reused
// connection that closes without an answer the HTTP library sends the
// request again by itself, which a request that must not reach the service
// twice (a revocation, a code exchange) cannot allow.
std::expected<HttpAnswer, TransportFailure> send_request(HttpClient& client, Method method, const std::string& url,
                                                         const RequestBody& body, const Credentials* credentials,
                                                         bool at_most_once = false);

// The ordinary way to call the service: sends with at most three attempts,
// repeating after a 5xx answer or a transport failure (with
// `repeat_only_unsent`, only after a failure to connect), and gives a 2xx
// answer's JSON (null for an empty body). 3xx and 4xx are never repeated.
HttpResult<Json> request_value(HttpClient& client, Method method, const std::string& url, const RequestBody& body,
                               const Credentials* credentials, bool repeat_only_unsent);

// Pieces shared with the token endpoint's own sending rule.
// A 2xx body as JSON: null when empty or white space, else the parsed value,
// else Unreadable "<path>: <parse error>".
HttpResult<Json> read_answer_json(std::string_view url, std::string_view body);
// Logs "the server did not answer, trying again" and waits before `next`
// (1 or 2), going on sleeping when a signal cuts the wait short.
void retry_after_transport_failure(const HttpClient& client, std::string_view url, const TransportFailure& failure,
                                   int next);

}  // namespace morvel::cloud
