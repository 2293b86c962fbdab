// The PulseAudio side of the sound layer, shared by its listing, capture and
// playback files: one threaded main loop and context per connection, the
// loop's lock, and bounded waits for the server. Only platform/audio*.cc
// include it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/audio.h"

namespace morvel::platform::audio::pulse {

// The loop and the context of one connection; streams keep it alive.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Connection() {
    if (!loop) return;
    if (context) {
      pa_threaded_mainloop_lock(loop);
      pa_context_disconnect(context);
      pa_context_unref(context);
      pa_threaded_mainloop_unlock(loop);
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  std::string reason() const { return pa_strerror(pa_context_errno(context)); }
};

// Holds the loop's lock for a scope.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

inline void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// How long any answer of the server is waited for: a server that hangs must
// not hang its client.
constexpr pa_usec_t kAnswerWithin = 10 * PA_USEC_PER_SEC;

// A deadline on the loop's clock; once passed, it wakes the waiter. Made and
// dropped under the loop's lock.
class Deadline {
 public:
  explicit Deadline(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kAnswerWithin);
    event_ = api->time_new(api, &when, &Deadline::on_time, this);
  }
  ~Deadline() {
    if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return passed_; }

 private:
  static void on_time(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    auto* self = static_cast<Deadline*>(user);
    self->passed_ = true;
    signal_loop(self->loop_);
  }

  pa_threaded_mainloop* loop_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

// Waits, under the lock, until the operation is done; false when it could
// not start or the server did not answer in time.
bool finish(pa_threaded_mainloop* loop, pa_operation* op);

// One stream of a connection, as capture and playback both hold it: made
// and connected under the loop's lock, released under it, and reported
// through `on_error` when the server ends it after its start.
class Stream {
 public:
  // `ended` begins the report of a stream the server ended ("the sound
  // server ended the recording").
  Stream(std::shared_ptr<Connection> connection, std::function<void(std::string_view)> on_error, std::string ended)
      : connection_(std::move(connection)), on_error_(std::move(on_error)), ended_(std::move(ended)) {}
  ~Stream();  // clears every callback, disconnects and releases the stream
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Under the lock: the stream in `sample` format, not yet connected. Fails with
  // `refused` when the format cannot be had, else with the server's reason.
  Result<void> make(const char* name, const pa_sample_spec& sample, std::string_view refused);
  // Under the lock, given what the owner's connect call returned: waits until
  // the stream is ready. Fails with "Failed to start audio unit: " and the
  // server's reason.
  Result<void> connected(int connect_result);

  pa_stream* get() const { return stream_; }
  const Connection& connection() const { return *connection_; }
  // The server's reason for the last failure, through `on_error`.
  void report(std::string_view what) const;

 private:
  static void on_state(pa_stream* stream, void* user);

  std::shared_ptr<Connection> connection_;
  std::function<void(std::string_view)> on_error_;
  std::string ended_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
};

}  // namespace morvel::platform::audio::pulse

namespace morvel::platform::audio {

// A playback stream on `output`, made but not started (audio_playback.cc).
Result<std::unique_ptr<PlaybackStream>> open_pulse_playback(std::shared_ptr<pulse::Connection> connection,
                                                            const Device& output, PlaybackCallbacks callbacks);

}  // namespace morvel::platform::audio
