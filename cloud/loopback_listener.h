// The short-lived HTTP listener on 127.0.0.1 that takes the browser back
// from the issuer during a sign-in.
//
//   MORVEL_TRY(LoopbackListener listener, LoopbackListener::open());
//   std::string redirect = "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback";
//   auto code = listener.wait_for_code(state_text, cancelled, deadline);
//
// Connections are served side by side on the calling thread, each within its
// own limits (5 s in all and a request head of at most 16 KiB), so that a
// local process that connects and stalls delays no other connection; at most
// 64 are held open, the oldest giving way to a new one. The cancel flag and
// the sign-in's deadline are looked at every 100 ms. Nothing here logs: the
// query carries the code and the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cloud/loopback_connection.h"
#include "cloud/session.h"
#include "core/error.h"

namespace morvel::cloud {

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 on a port the system picks; fails with "no
  // loopback port: " and the system's text.
  static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  uint16_t port() const { return port_; }

  // Serves connections until one brings the callback with `state` and a
  // code (answered with the success page; the code is returned) or an error
  // (IssuerRefused with its value). A wrong page, a wrong state, an empty
  // code or a broken connection is answered, or dropped, and the wait goes
  // on. Ends with Cancelled once `cancelled` is set, TimedOut at `deadline`,
  // or "the loopback listener failed: " when accepting fails.
  std::expected<std::string, AccountError> wait_for_code(std::string_view state, const std::atomic<bool>& cancelled,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         ConnectionLimits limits = {});

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace morvel::cloud
