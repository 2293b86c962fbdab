/*
 * Waits for the PulseAudio server without hanging, and carries one stream through its life: the
 * owner, under the loop's lock, calls make, connects the stream itself and passes that result to
 * connected. on_state wakes the waits on the loop and reports failures that come after the start.
 */
#include "platform/pulse_connection.h"

namespace morvel::platform::audio::pulse {

bool finish(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return false;
  Deadline deadline(loop);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadline.passed()) pa_threaded_mainloop_wait(loop);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // An operation still running at the deadline is cancelled, so its callback cannot come after
  // finish returns.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

Stream::~Stream() {
  if (!stream_) return;
  Locked locked(connection_->loop);
  // The callbacks go first, so none reaches this object while the stream is torn down.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

Result<void> Stream::make(const char* name, const pa_sample_spec& sample, std::string_view refused) {
  if (!pa_sample_spec_valid(&sample)) return fail(std::string(refused));
  stream_ = pa_stream_new(connection_->context, name, &sample, nullptr);
  if (!stream_) return fail(connection_->reason());
  pa_stream_set_state_callback(stream_, &Stream::on_state, this);
  return {};
}

Result<void> Stream::connected(int connect_result) {
  if (connect_result < 0) return fail("Failed to start audio unit: " + connection_->reason());
  Deadline deadline(connection_->loop);
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return fail("Failed to start audio unit: " + connection_->reason());
    if (deadline.passed()) return fail("Failed to start audio unit: the sound server did not answer");
    pa_threaded_mainloop_wait(connection_->loop);
  }
  started_ = true;
  return {};
}

void Stream::report(std::string_view what) const {
  if (on_error_) on_error_(std::string(what) + connection_->reason());
}

void Stream::on_state(pa_stream* stream, void* user) {
  auto* self = static_cast<Stream*>(user);
  // Failures before the start are left to connected to return; later ones go to on_error as the
  // ended text, then ": " and the server's reason.
  if (self->started_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) self->report(self->ended_ + ": ");
  signal_loop(self->connection_->loop);
}

}  // namespace morvel::platform::audio::pulse
