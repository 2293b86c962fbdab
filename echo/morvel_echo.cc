// The library's five exported functions. Each checks its pointers and keeps
// every C++ exception inside: a caller in C cannot take one.
#include "echo/morvel_echo.h"

#include "echo/echo_handle.h"

#define MORVEL_ECHO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// -1 is also a code the module can return, so callers cannot tell a caller error apart from that
// module code.
constexpr int kCallerError = -1;

// This is noexcept, and any exception becomes kCallerError, so none crosses into a C caller.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return kCallerError;
  }
}

}  // namespace

MORVEL_ECHO_EXPORT EchoHandle* morvel_echo_new(int rate, int linear) {
  try {
    // release hands ownership to the C caller, who must pass the handle back to morvel_echo_free.
    return morvel::echo::make_handle(rate, linear != 0).release();
  } catch (...) {
    return nullptr;
  }
}

// Deleting a null pointer does nothing in C++, which is why null is accepted.
MORVEL_ECHO_EXPORT void morvel_echo_free(EchoHandle* handle) { delete handle; }

MORVEL_ECHO_EXPORT int morvel_echo_render(EchoHandle* handle, const float* far) {
  if (!handle || !far) return kCallerError;
  return guarded([&] { return morvel::echo::render(*handle, far); });
}

MORVEL_ECHO_EXPORT int morvel_echo_capture(EchoHandle* handle, float* frame) {
  if (!handle || !frame) return kCallerError;
  return guarded([&] { return morvel::echo::capture(*handle, frame); });
}

MORVEL_ECHO_EXPORT int morvel_echo_set_delay(EchoHandle* handle, int delay_ms) {
  if (!handle) return kCallerError;
  return guarded([&] { return morvel::echo::set_delay(*handle, delay_ms); });
}
