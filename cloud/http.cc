/*
 * Sends the cloud code's HTTP requests through one reused libcurl easy handle per client.
 * new_http_client tidies and checks the base URL, then makes the handle. send_request resets that
 * handle, builds the header list, applies the transfer rules, reads the body into a size-capped
 * Sink and turns libcurl failures into TransportFailure. request_value wraps send_request with up
 * to three attempts and maps the status to HttpError or parsed JSON. init_http runs before the
 * first handle is made, and a client's handle keeps its open connection from one request to the
 * next.
 */
#include "cloud/http.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "cloud/curl_setup.h"
#include "cloud/log_targets.h"
#include "cloud/url.h"
#include "core/log.h"
#include "core/utf8.h"
#include "proto/message.h"

namespace morvel::cloud {
namespace {

// The answer body as it arrives, counted against the limit.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  // Set by on_body when a chunk would pass the limit. send_request checks it before libcurl's
  // code, because libcurl reports the refused chunk only as a generic write error.
  bool too_large = false;
};

// libcurl's write callback gets size * count bytes per call. With limit 10 and 8 bytes held, a
// 3-byte chunk makes 11 > 10, so none of it is kept and 0 is returned. A body exactly at the limit
// passes, because the test is greater-than.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// The method the request goes out with.
const char* wire_method(Method method, bool has_body) {
  // Only PUT and PATCH keep their own name with a body; GET and DELETE with a body go out as POST.
  // Without a body only DELETE keeps its name, so POST, PUT and PATCH go out as GET.
  if (has_body) {
    if (method == Method::Put) return "PUT";
    if (method == Method::Patch) return "PATCH";
    return "POST";
  }
  return method == Method::Delete ? "DELETE" : "GET";
}

TransportFailure transport_failure(CURL* handle, CURLcode code, const char* detail) {
  TransportFailure failure;
  // libcurl's error buffer is preferred when it holds text, being more specific, else the generic
  // text for the code.
  failure.text = detail[0] ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      // No name was resolved or no connection made, so the request never left; request_value may
      // repeat this even when it repeats only unsent requests.
      failure.could_not_connect = true;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // Out of time before a byte of the request went out: nothing was sent.
      long sent = 0;
      curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
      // A timeout after any request bytes went out leaves could_not_connect false, so a caller
      // that repeats only unsent requests does not send it twice.
      failure.could_not_connect = sent == 0;
      break;
    }
    default:
      break;
  }
  return failure;
}

// next 1 waits retry_waits[0] (300 ms by default); next 2, or any other value, waits
// retry_waits[1] (1200 ms).
void wait_before(const HttpClient& client, int next) {
  // sleep_for resumes after a signal until the whole wait has passed.
  std::this_thread::sleep_for(client.options().retry_waits[next == 1 ? 0 : 1]);
}

}  // namespace

// curl_slist_append returns the list's head: the old head when there was one, a new node on an
// empty list. The pointer is released before reset, because resetting a unique pointer to the
// pointer it already holds would free the list still in use. On a failed append null comes back
// and headers keeps its list.
bool append_header(CurlHeaders& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (!grown) return false;
  headers.release();
  headers.reset(grown);
  return true;
}

// The options every request gets, set again after each reset.
void set_transfer_rules(CURL* h, const std::string& url, const std::string& user_agent, const HttpOptions& options) {
  // Loopback traffic never goes through a proxy the environment names.
  static constexpr const char* kNoProxy = "localhost,127.0.0.1,::1";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, since clients run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A 3xx comes back as an answer, which request_value turns into a Refused, so a bearer token
  // never follows a Location.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host, besides a trusted issuer.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty ca_file keeps libcurl's default trust store.
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
}

// Owns the easy handle and frees it when the client is destroyed; the client can only move, so
// each handle belongs to one client.
struct HttpClient::Connection {
  CURL* handle = nullptr;
  ~Connection() {
    if (handle) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::string base_url, std::string version, HttpOptions options,
                       std::unique_ptr<Connection> connection)
    : base_url_(std::move(base_url)),
      version_(std::move(version)),
      options_(std::move(options)),
      connection_(std::move(connection)) {}
// Defined here, where Connection is complete, because the unique pointer's destructor needs its
// full type.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

void init_http() {
  static std::once_flag once;
  // call_once makes concurrent calls wait for the single global init and makes later calls skip
  // it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResult<HttpClient> new_http_client(std::string_view base_url, std::string_view version, HttpOptions options) {
  std::string url = tidy_base_url(base_url);
  // The policy check comes before any libcurl setup, so a refused URL returns its Message without
  // touching the library.
  if (auto allowed = check_server_url(url); !allowed) return std::unexpected(std::move(allowed.error()));
  init_http();
  auto connection = std::make_unique<HttpClient::Connection>();
  connection->handle = curl_easy_init();
  if (!connection->handle) return std::unexpected(HttpError{HttpError::Message{"the HTTP client could not be made"}});
  return HttpClient(std::move(url), std::string(version), std::move(options), std::move(connection));
}

std::expected<HttpAnswer, TransportFailure> send_request(HttpClient& client, Method method, const std::string& url,
                                                         const RequestBody& body, const Credentials* credentials,
                                                         bool at_most_once) {
  CURL* h = client.connection_->handle;
  // A reset keeps the open connection and caches, and drops every option of
  // the last request.
  curl_easy_reset(h);
  const bool has_body = body.kind != RequestBody::Kind::None;

  CurlHeaders headers;
  // Headers go out in the order appended: client version, credentials, then content type. A failed
  // append makes listed false, and the && chains skip every later append.
  bool listed = append_header(headers, "x-morvel-client: " + client.version());
  if (credentials) {
    listed = listed && append_header(headers, "authorization: Bearer " + credentials->access_token) &&
             append_header(headers, "x-morvel-device: " + credentials->device_id);
  }
  if (body.kind == RequestBody::Kind::Json) {
    listed = listed && append_header(headers, "content-type: application/json");
  }
  if (body.kind == RequestBody::Kind::Form) {
    listed = listed && append_header(headers, "content-type: application/x-www-form-urlencoded");
  }
  // No header of the library's own beyond the host, the user agent and the
  // body's length: no "Accept", and no "Expect: 100-continue" pause.
  listed = listed && append_header(headers, "Accept:") && append_header(headers, "Expect:");
  if (!listed) return std::unexpected(TransportFailure{"out of memory for the request's headers"});

  Sink sink;
  sink.limit = client.options().max_body;
  // Zeroed so that transport_failure sees an empty text when libcurl wrote nothing into it.
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = "morvel/" + client.version();
  const char* wire = wire_method(method, has_body);

  set_transfer_rules(h, url, user_agent, client.options());
  // Used by request_value whenever it repeats only unsent requests.
  if (at_most_once) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // The limit covers the whole transfer, connection through the last body byte.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.options().request_limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (has_body) {
    // The size is set explicitly so a body holding a zero byte is not cut short. POSTFIELDS keeps
    // a pointer and does not copy, and the caller's reference keeps body.bytes alive through the
    // perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.bytes.data());
    // CUSTOMREQUEST renames the method while keeping the POST body.
    if (std::string_view(wire) != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, wire);
  } else if (std::string_view(wire) == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, wire);
  } else {
    // Needed after a reset so the method is GET.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(h);
  // The options point into this frame; none may outlive it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Checked before the code, because an over-limit body also shows as a write error and this gives
  // the clearer text.
  if (sink.too_large) {
    return std::unexpected(
        TransportFailure{"the answer is longer than " + std::to_string(client.options().max_body) + " bytes"});
  }
  if (code != CURLE_OK) return std::unexpected(transport_failure(h, code, detail));
  // Checked before the status, so a body that is not UTF-8 fails here whatever the status,
  // refusals included.
  if (!is_valid_utf8(sink.body)) return std::unexpected(TransportFailure{"the answer is not UTF-8 text"});
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status is clamped into uint16_t; libcurl gives 0 when no status line was read.
  return HttpAnswer{static_cast<uint16_t>(std::clamp(status, 0L, 65535L)), std::move(sink.body)};
}

HttpResult<Json> read_answer_json(std::string_view url, std::string_view body) {
  // An empty or white-space body gives JSON null, so a 204 reads as null.
  if (proto::is_blank_line(body)) return Json(nullptr);
  auto value = proto::parse_json_line(body);
  if (!value) return std::unexpected(HttpError{HttpError::Unreadable{url_path(url) + ": " + value.error().text()}});
  return std::move(*value);
}

void retry_after_transport_failure(const HttpClient& client, std::string_view url, const TransportFailure& failure,
                                   int next) {
  log_event(LogLevel::Info, log_target::kHttp, "the server did not answer, trying again",
            {field_display("path", url_path(url)), field_text("error", failure.text), field("attempt", next - 1)});
  wait_before(client, next);
}

HttpResult<Json> request_value(HttpClient& client, Method method, const std::string& url, const RequestBody& body,
                               const Credentials* credentials, bool repeat_only_unsent) {
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 and 1 may repeat and attempt 2 may not, so at most three sends go out.
    const bool may_repeat = attempt < 2;
    // repeat_only_unsent doubles as at_most_once, so repeatable requests also never get libcurl's
    // silent resend on a reused connection.
    auto answer = send_request(client, method, url, body, credentials, repeat_only_unsent);
    if (!answer) {
      if (may_repeat && (!repeat_only_unsent || answer.error().could_not_connect)) {
        // The log's attempt field is next - 1, which equals this attempt.
        retry_after_transport_failure(client, url, answer.error(), attempt + 1);
        continue;
      }
      return std::unexpected(HttpError{HttpError::Unreachable{answer.error().text}});
    }
    const uint16_t status = answer->status;
    if (status >= 200 && status < 300) return read_answer_json(url, answer->body);
    // Every status below 500 lands here, 3xx and anything under 200 included, and none is
    // repeated.
    if (status < 500) return std::unexpected(server_error_from(status, answer->body));
    // Three 503s log attempts 0 and 1, then the third returns Unreachable "/v1/sync/state answered
    // 503".
    if (may_repeat && !repeat_only_unsent) {
      log_event(LogLevel::Info, log_target::kHttp, "the server failed, trying again",
                {field_display("path", url_path(url)), field("status", status), field("attempt", attempt)});
      wait_before(client, attempt + 1);
      continue;
    }
    return std::unexpected(HttpError{HttpError::Unreachable{url_path(url) + " answered " + std::to_string(status)}});
  }
}

}  // namespace morvel::cloud
