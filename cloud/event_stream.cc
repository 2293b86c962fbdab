// The "sync-events" thread: one connection at a time to the service's
// event stream, on a libcurl handle of its own with the stream's own limits.
#include <curl/curl.h>

#include <algorithm>
#include <thread>

#include "cloud/authorised.h"
#include "cloud/curl_setup.h"
#include "cloud/device.h"
#include "cloud/events.h"
#include "cloud/log_targets.h"
#include "cloud/paths.h"
#include "cloud/url.h"
#include "core/log.h"

namespace morvel::cloud {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr seconds kFirstWait{2};
constexpr seconds kLongestWait{60};
// The part of an error answer's body that is read for its error code.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// Everything one connection needs, copied out of the cloud state so that
// the thread holds no reference to it while the stream is open.
struct Connect {
  std::string url;
  std::string version;
  HttpOptions options;
  Credentials credentials;
};

bool is_current(const EventStreamInputs& in) {
  return in.stream->running.load() && in.stream->generation.load() == in.generation;
}

bool is_stale(const EventStreamInputs& in) { return in.stream->generation.load() != in.generation; }

// Signed in, a client, this computer's record and a token; nothing (and
// nothing logged) when any of them is missing.
std::optional<Connect> prepare(CloudState& state) {
  if (!is_signed_in(state)) return std::nullopt;
  auto client = new_cloud_client(state);
  if (!client) return std::nullopt;
  auto device = device_identity(state);
  if (!device) return std::nullopt;
  auto token = token_for_request(state, *client, false);
  if (!token) return std::nullopt;
  return Connect{client->url(paths::kSyncEvents), client->version(), client->options(),
                 Credentials{std::move(*token), device->id}};
}

// One answer as it is read.
struct Call {
  enum class Cut : uint8_t { None, Stale, SlowHead, BodyLimit, Reader, UpdateRequired };

  CURL* handle = nullptr;
  const EventStreamInputs* in = nullptr;
  Clock::time_point started;
  bool head_done = false;
  Clock::time_point body_started;
  long status = 0;
  std::string error_body;
  bool error_body_whole = true;
  Cut cut = Cut::None;
  SyncEventReader reader{[this](std::optional<SyncEventKind> kind) { return on_event(kind); }};

  bool on_event(std::optional<SyncEventKind> kind) {
    if (is_stale(*in)) {
      cut = Cut::Stale;
      return false;
    }
    if (kind) (void)in->commands.send(SyncRequest::server_event(*kind));
    return in->stream->running.load();
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(call->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer is followed by the real one.
    if (status >= 200 && !call->head_done) {
      call->head_done = true;
      call->body_started = Clock::now();
      call->status = status;
      // Events sent while no stream was open are gone: the stream that opens
      // asks for one round, which finds whatever they told of.
      if (status <= 299 && !is_stale(*call->in)) (void)call->in->commands.send({SyncCommand::SyncNow, {}});
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t n = size * count;
  const std::string_view bytes(data, n);
  if (call->status == 426) {
    call->cut = Call::Cut::UpdateRequired;
    return 0;
  }
  if (call->status < 200 || call->status > 299) {
    if (call->error_body.size() + n > kErrorBodyLimit) {
      call->error_body_whole = false;
      return 0;
    }
    call->error_body.append(bytes);
    return n;
  }
  if (!call->reader.feed(bytes)) {
    if (call->cut == Call::Cut::None) call->cut = Call::Cut::Reader;
    return 0;
  }
  return n;
}

// The stream's own limits, looked at whenever libcurl reports progress (at
// least once a second, data or not); also ends a thread of an old
// generation without waiting for its next event.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  const EventStreamTuning& tuning = call->in->tuning;
  if (is_stale(*call->in)) {
    call->cut = Call::Cut::Stale;
    return 1;
  }
  const Clock::time_point now = Clock::now();
  if (call->head_done) {
    if (now - call->body_started > tuning.body_limit) {
      call->cut = Call::Cut::BodyLimit;
      return 1;
    }
    return 0;
  }
  curl_off_t connected_after = 0;  // microseconds; 0 until connected
  curl_easy_getinfo(call->handle, CURLINFO_CONNECT_TIME_T, &connected_after);
  if (connected_after > 0 && now - (call->started + std::chrono::microseconds(connected_after)) > tuning.head_limit) {
    call->cut = Call::Cut::SlowHead;
    return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What one connection came to: the thread's generation ended, the answer
// ended (read to its end, cut by the reader or by the body limit), or a
// failure to log.
struct Outcome {
  bool stale = false;
  std::optional<HttpError> failure;
};

HttpError transport_error(std::string text) { return HttpError{HttpError::Unreachable{std::move(text)}}; }

Outcome stream_once(const EventStreamInputs& in, const Connect& connect) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return {false, transport_error("the HTTP client could not be made")};
  CURL* h = handle.get();

  CurlHeaders headers;
  const bool listed = append_header(headers, "x-morvel-client: " + connect.version) &&
                      append_header(headers, "authorization: Bearer " + connect.credentials.access_token) &&
                      append_header(headers, "x-morvel-device: " + connect.credentials.device_id) &&
                      append_header(headers, "accept: text/event-stream") && append_header(headers, "Expect:");
  if (!listed) return {false, transport_error("out of memory for the request's headers")};

  Call call;
  call.handle = h;
  call.in = &in;
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = "morvel/" + connect.version;
  set_transfer_rules(h, connect.url, user_agent, connect.options);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(in.tuning.connect_limit.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  call.started = Clock::now();
  const CURLcode code = curl_easy_perform(h);

  switch (call.cut) {
    case Call::Cut::Stale:
      return {true, std::nullopt};
    case Call::Cut::SlowHead:
      return {false, transport_error("the server did not answer in time")};
    case Call::Cut::UpdateRequired:
      return {false, HttpError{HttpError::UpdateRequired{}}};
    case Call::Cut::BodyLimit:
    case Call::Cut::Reader:
      return {};
    case Call::Cut::None:
      break;
  }
  if (!call.head_done) {
    if (code == CURLE_OK) return {false, transport_error("the answer ended before its headers")};
    return {false, transport_error(detail[0] ? detail : curl_easy_strerror(code))};
  }
  if (call.status >= 200 && call.status <= 299) {
    // An answer that ends, or whose reading fails, is simply reopened.
    if (code == CURLE_OK) call.reader.finish();
    return {};
  }
  if (call.status == 426) return {false, HttpError{HttpError::UpdateRequired{}}};
  if (code != CURLE_OK || !call.error_body_whole) call.error_body.clear();
  if (call.status >= 500) {
    return {false, transport_error(url_path(connect.url) + " answered " + std::to_string(call.status))};
  }
  return {false, server_error_from(static_cast<uint16_t>(call.status), call.error_body)};
}

void pause_for(const EventStreamTuning& tuning, seconds wait) {
  if (tuning.sleep) {
    tuning.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

void follow_sync_events(EventStreamInputs in) {
  ++in.stream->threads;
  struct Leaving {
    EventStreamSwitch& stream;
    ~Leaving() { --stream.threads; }
  } leaving{*in.stream};

  seconds wait = kFirstWait;
  for (;;) {
    if (!is_current(in)) return;
    std::optional<Connect> connect;
    {
      std::shared_ptr<CloudState> state = in.cloud.lock();
      if (!state) return;
      connect = prepare(*state);
    }
    if (!connect) {
      pause_for(in.tuning, wait);
      wait = std::min(2 * wait, kLongestWait);
      continue;
    }
    const Clock::time_point opened = Clock::now();
    Outcome outcome = stream_once(in, *connect);
    if (outcome.stale) return;
    if (outcome.failure) {
      log_event(LogLevel::Info, log_target::kSync, "the sync event stream closed",
                {field_text("error", http_error_text(*outcome.failure))});
      if (says_account_gone(*outcome.failure)) {
        if (std::shared_ptr<CloudState> state = in.cloud.lock()) ask_account_check(*state);
      }
    }
    const seconds slept = Clock::now() - opened > in.tuning.long_connection ? kFirstWait : wait;
    pause_for(in.tuning, slept);
    wait = std::min(2 * slept, kLongestWait);
  }
}

}  // namespace morvel::cloud
