#include "platform/pulse_connection.h"

namespace morvel::platform::audio::pulse {

bool finish(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return false;
  Deadline deadline(loop);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadline.passed()) pa_threaded_mainloop_wait(loop);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

Result<void> wait_until_ready(const Connection& connection, pa_stream* stream) {
  Deadline deadline(connection.loop);
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return fail("Failed to start audio unit: " + connection.reason());
    if (deadline.passed()) return fail("Failed to start audio unit: the sound server did not answer");
    pa_threaded_mainloop_wait(connection.loop);
  }
}

}  // namespace morvel::platform::audio::pulse
