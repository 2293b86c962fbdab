/*
 * Runs an in-process fake of the cloud service and its sign-in issuer on a LoopbackServer. Every
 * request passes through dispatch: under the shared mutex it is logged, checked against the
 * unreachable devices, and matched against the queued scripts. The fake's own handlers are then
 * called outside the lock. The public FakeCloud methods mostly set or read fields of State under
 * the same mutex. The condition variable `changed` wakes wait_for callers and stream handlers
 * whenever a request is logged, an event is queued or the streams end.
 */
#include "cloud/testing/fake_cloud.h"

#include <curl/curl.h>

#include <algorithm>

#include "cloud/testing/fake_cloud_state.h"
#include "cloud/testing/test_certificates.h"
#include "core/base64.h"

namespace morvel::cloud::testing {
namespace {

// What the fake itself answers.
ServerAnswer own_answer(FakeCloud::State& state, const ServerRequest& request) {
  // Routing is by path prefix alone; the method is left to the handlers.
  if (request.path.starts_with("/oidc/")) return identity_answer(state, request);
  if (request.path.starts_with("/v1/")) return service_answer(state, request);
  return error_answer(404, "not_found");
}

ServerAnswer dispatch(FakeCloud::State& state, const ServerRequest& request) {
  std::optional<CannedAnswer> canned;
  {
    std::lock_guard lock(state.mutex);
    // Each request is logged before any script or handler runs, so a dropped or delayed answer
    // still shows up for wait_for and count.
    state.log.push_back({request.method, request.path, request.query, request.headers, request.body,
                         std::chrono::steady_clock::now()});
    const std::string device = header_value(request.headers, "x-morvel-device");
    // A device marked unreachable gets a 503 and skips the scripts entirely, so its queued answers
    // stay for later.
    if (!device.empty() && state.unreachable.contains(device)) {
      canned = CannedAnswer{.status = 503, .body = R"({"error":"unavailable"})"};
    }
    // Scripts are keyed by exact method and path; the query plays no part.
    auto it = canned ? state.scripts.end() : state.scripts.find({request.method, request.path});
    if (it != state.scripts.end()) {
      auto& queue = it->second;
      // Takes the oldest queued answer meant for this device or for anyone. Answers reserved for
      // other devices are passed over and stay queued, and a taken answer is used only once.
      auto taken = std::find_if(queue.begin(), queue.end(),
                                [&](const CannedAnswer& a) { return a.device.empty() || a.device == device; });
      if (taken != queue.end()) {
        canned = std::move(*taken);
        queue.erase(taken);
      }
    }
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once and find the
  // new log entry.
  state.changed.notify_all();
  // Handlers run without the mutex held and take it themselves.
  if (!canned) return own_answer(state, request);
  ServerAnswer answer;
  // With `served`, the request takes full effect and only the delay or drop of the script still
  // applies.
  if (canned->served) {
    answer = own_answer(state, request);
  } else {
    answer.status = canned->status;
    answer.headers = std::move(canned->headers);
    answer.body = std::move(canned->body);
  }
  answer.drop = canned->drop;
  // A fake that stops while an answer waits closes the connection instead.
  if (canned->delay.count() > 0 && !state.server->pause(canned->delay)) answer.drop = true;
  return answer;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  // Returning the full byte count tells curl the chunk was taken; a smaller count would make curl
  // abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// ---- helpers shared by the handlers ----

int64_t FakeCloud::State::now() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The offset shifts every time the fake writes and every expiry it checks.
  return std::chrono::duration_cast<std::chrono::seconds>(since).count() + clock_offset.count();
}

FakeAccount* FakeCloud::State::account_by_email(const std::string& email) {
  // The newest: an account made afresh under an e-mail stands for it.
  for (auto a = accounts.rbegin(); a != accounts.rend(); ++a) {
    if ((*a)->email == email) return a->get();
  }
  return nullptr;
}

FakeAccount* FakeCloud::State::account_by_id(const std::string& id) {
  // Ids are unique per account, so the first match is the only one.
  for (auto& a : accounts) {
    if (a->id == id) return a.get();
  }
  return nullptr;
}

void FakeCloud::State::queue_event(const std::string& account_id, const std::string& kind,
                                   const std::optional<std::string>& device_id) {
  // deviceId is JSON null when no device is named.
  Json event = {{"kind", kind}, {"deviceId", device_id ? Json(*device_id) : Json(nullptr)}};
  if (FakeAccount* account = account_by_id(account_id)) event["latest"] = account->latest;
  for (auto& stream : streams) {
    // Framed as a server-sent-events block; only streams of this account receive it, ended ones
    // included.
    if (stream->account_id == account_id) stream->events.push_back("data: " + event.dump() + "\n\n");
  }
  changed.notify_all();
}

std::string random_token(std::string_view prefix) {
  auto bytes = random_key("");
  // Aborts rather than handing out a token that could repeat.
  if (!bytes) std::abort();
  return std::string(prefix) + base64url_encode(bytes->bytes());
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded, so "%41" gives "A" while "%4" or "%zz"
    // stay as written.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> parse_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces such as the one in "a=1&&b=2" are skipped.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq), true);
    // A piece without "=" yields an empty value.
    std::string value = eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1), true);
    // Names are compared after decoding, so "a=1&%61=2" counts as a repeat and the whole text is
    // refused.
    if (!out.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return out;
}

ServerAnswer json_answer(int status, const Json& body) {
  ServerAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = body.dump();
  return answer;
}

ServerAnswer error_answer(int status, const std::string& error, const std::string& message) {
  Json body = {{"error", error}};
  if (!message.empty()) body["message"] = message;
  return json_answer(status, body);
}

// ---- the fake ----

FakeCloud::FakeCloud(FakeCloudOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  std::optional<TlsFiles> tls;
  // In TLS mode the certificates are written into a temporary folder that lives as long as the
  // state; ca_file stays empty otherwise.
  if (state_->options.tls) {
    state_->folder.emplace();
    auto certificates = make_test_certificates(state_->folder->path().string(), state_->options.certificate_hosts);
    state_->ca_file = certificates.ca_file;
    tls = certificates.server;
  }
  State* state = state_.get();
  // The handler captures the raw State pointer, which stays put because state_ is owned separately
  // from the server.
  server_ = std::make_unique<LoopbackServer>([state](const ServerRequest& r) { return dispatch(*state, r); }, tls);
  state_->server = server_.get();
  // The URL takes the port the server actually bound.
  state_->base_url = std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" +
                     std::to_string(server_->port());
}

FakeCloud::~FakeCloud() {
  // Marking the streams ended and waking their waiters comes before stop, so handlers still
  // serving a stream see the end.
  end_event_streams();
  server_->stop();
}

std::string FakeCloud::base_url() const { return state_->base_url; }
std::string FakeCloud::issuer() const { return state_->base_url + "/oidc"; }
std::string FakeCloud::client_id() const { return "morvel-agent"; }
std::string FakeCloud::authorization_endpoint() const { return issuer() + "/authorize"; }
std::string FakeCloud::token_endpoint() const { return issuer() + "/token"; }
std::string FakeCloud::revocation_endpoint() const { return issuer() + "/revoke"; }
const std::string& FakeCloud::ca_file() const { return state_->ca_file; }

HttpOptions FakeCloud::client_options() const {
  HttpOptions options;
  // Short waits between retries keep client retry tests fast.
  options.retry_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
  options.ca_file = state_->ca_file;
  return options;
}

std::string FakeCloud::add_account(const std::string& email) {
  auto account = std::make_unique<FakeAccount>();
  account->id = *new_random_id();
  account->email = email;
  // The kid is "vk-" and the first eight characters of the new id.
  account->vault_kid = "vk-" + account->id.substr(0, 8);
  account->vault_key = *random_key("");
  std::lock_guard lock(state_->mutex);
  // Accounts are only ever appended, which lets account_by_email prefer the newest one under an
  // e-mail.
  state_->accounts.push_back(std::move(account));
  return state_->accounts.back()->id;
}

VaultKey FakeCloud::vault_key(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  FakeAccount* account = state_->account_by_email(email);
  // An unknown e-mail gives a default VaultKey.
  return account ? VaultKey{account->vault_kid, account->vault_key} : VaultKey{};
}

void FakeCloud::fail_next_authorization(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->next_authorization_error = std::move(error);
}

void FakeCloud::set_token_lifetime(std::optional<int64_t> expires_in) {
  std::lock_guard lock(state_->mutex);
  state_->token_lifetime = expires_in;
}

void FakeCloud::set_refresh_rotation(bool rotate) {
  std::lock_guard lock(state_->mutex);
  state_->rotate_refresh = rotate;
}

void FakeCloud::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lock(state_->mutex);
  state_->clock_offset = offset;
}

std::string FakeCloud::issue_access_token(const std::string& email, std::chrono::seconds lifetime) {
  // The token is made before the lock is taken; for an unknown e-mail it is discarded and an empty
  // string returned.
  std::string token = random_token("at-");
  std::lock_guard lock(state_->mutex);
  FakeAccount* account = state_->account_by_email(email);
  if (!account) return {};
  // Expiry is measured on the fake's clock, offset included.
  state_->access_tokens[token] = {account->id, state_->now() + lifetime.count(), true};
  return token;
}

std::string FakeCloud::issue_refresh_token(const std::string& email) {
  std::string token = random_token("rt-");
  std::lock_guard lock(state_->mutex);
  FakeAccount* account = state_->account_by_email(email);
  if (!account) return {};
  // Refresh grants carry no expiry, only the live flag.
  state_->refresh_tokens[token] = {account->id, 0, true};
  return token;
}

void FakeCloud::set_vault_delivery(bool deliver) {
  std::lock_guard lock(state_->mutex);
  state_->deliver_vault = deliver;
}

void FakeCloud::set_page_size(size_t records) {
  std::lock_guard lock(state_->mutex);
  // Zero is raised to one record per page.
  state_->page_size = std::max<size_t>(1, records);
}

std::optional<std::string> FakeCloud::data_key_id(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  FakeAccount* account = state_->account_by_email(email);
  return account ? account->dek_id : std::nullopt;
}

void FakeCloud::emit_event(const std::string& email, const std::string& kind,
                           const std::optional<std::string>& device_id) {
  std::lock_guard lock(state_->mutex);
  if (FakeAccount* account = state_->account_by_email(email)) state_->queue_event(account->id, kind, device_id);
}

size_t FakeCloud::open_event_streams() const {
  std::lock_guard lock(state_->mutex);
  // Ended streams still held in the list are not counted.
  return std::count_if(state_->streams.begin(), state_->streams.end(), [](const auto& s) { return !s->ended; });
}

size_t FakeCloud::event_streams_begun() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams_begun;
}

void FakeCloud::end_event_streams() {
  {
    std::lock_guard lock(state_->mutex);
    for (auto& stream : state_->streams) stream->ended = true;
  }
  // Wakes the stream handlers so they notice `ended` without waiting for another event.
  state_->changed.notify_all();
}

void FakeCloud::refuse_event_streams(const std::string& device_id, bool refuse) {
  std::lock_guard lock(state_->mutex);
  if (refuse) {
    state_->refused_streams.insert(device_id);
  } else {
    state_->refused_streams.erase(device_id);
  }
}

void FakeCloud::set_unreachable(const std::string& device_id, bool unreachable) {
  std::lock_guard lock(state_->mutex);
  if (unreachable) {
    state_->unreachable.insert(device_id);
  } else {
    state_->unreachable.erase(device_id);
  }
}

void FakeCloud::script(const std::string& method, const std::string& path, CannedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  // Answers for the same method and path queue up and are handed out oldest first.
  state_->scripts[{method, path}].push_back(std::move(answer));
}

std::vector<LoggedRequest> FakeCloud::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

size_t FakeCloud::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->log.begin(), state_->log.end(),
                       [&](const LoggedRequest& r) { return r.method == method && r.path == path; });
}

std::optional<LoggedRequest> FakeCloud::wait_for(const std::function<bool(const LoggedRequest&)>& match,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  std::optional<LoggedRequest> found;
  // The predicate is rechecked on every notify and scans the whole log, so a request logged before
  // the call also matches. A timeout leaves nothing.
  state_->changed.wait_for(lock, timeout, [&] {
    auto it = std::find_if(state_->log.begin(), state_->log.end(), match);
    if (it != state_->log.end()) found = *it;
    return found.has_value();
  });
  return found;
}

void FakeCloud::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

BrowserVisit FakeCloud::visit(const std::string& url) const {
  init_http();
  BrowserVisit visit;
  CURL* h = curl_easy_init();
  if (!h) return visit;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // No signals are used for timeouts, and proxies are bypassed for every host, so the request goes
  // straight to 127.0.0.1.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // No redirect following is enabled, so a 302 is reported as it stands and its target is read
  // from CURLINFO_REDIRECT_URL.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &visit.body);
  if (!state_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, state_->ca_file.c_str());
  // On any transfer failure the status stays 0 and the location stays empty.
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &visit.status);
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) visit.location = location;
  }
  curl_easy_cleanup(h);
  return visit;
}

}  // namespace morvel::cloud::testing
