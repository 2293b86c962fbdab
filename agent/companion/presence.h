// The window's presence: when the agent starts the window program, when it
// asks a connected window to come forward ("surface") or to go away again
// ("standDown"), and how a wish that arrives while no window is connected
// waits for the next one that connects. Also the hand-off that opens the
// installed application when the agent is started without an index.
//
//   auto presence = std::make_shared<Presence>(out, transport.has_client_with_role,
//                                              options.window, options.window_args);
//   surface_window(*presence, params);      // openWindow
//   window_connected(*presence);            // a client said its role is "window"
//
// Thread-safety: every operation may run on any thread (the request loop and
// voice control both use them). "started" and "pending" are never held
// together.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "proto/message.h"

namespace morvel::agent {

// The window program is not started again within this time of its last start,
// unless a window has connected in between.
inline constexpr std::chrono::seconds kWindowRestartGuard{20};

struct Presence {
  Presence(proto::OutputSender out, std::function<bool(std::string_view)> role_query,
           std::optional<std::string> window_program, std::vector<std::string> window_args)
      : out(std::move(out)),
        role_query(std::move(role_query)),
        window_program(std::move(window_program)),
        window_args(std::move(window_args)) {}

  proto::OutputSender out;  // events leave through it
  // Socket mode: asked with "window", whether a window is connected now.
  // Empty in stdio mode, where the one client counts as the window.
  std::function<bool(std::string_view)> role_query;
  std::optional<std::string> window_program;  // --window
  std::vector<std::string> window_args;       // --window-arg, in order
  std::chrono::steady_clock::duration restart_guard = kWindowRestartGuard;

  std::mutex pending_lock;                  // "pending"
  std::optional<proto::Json> pending;       // a "surface" waiting for a window
  std::mutex started_lock;                  // "started"
  std::optional<std::chrono::steady_clock::time_point> started;  // last start of the window program
  std::atomic<bool> started_prepared{false};    // started ahead of need, no surface since
  std::atomic<bool> stand_down_pending{false};  // a "standDown" owed to the next window
};

// openWindow, and the end of a voice search: brings a window forward with
// `data`, starting the window program when none is connected.
void surface_window(Presence& presence, proto::Json data);
// prepareWindow: starts a window ahead of need ("--prepared") when none is
// connected.
void prepare_window(Presence& presence);
// boxClosed: sends away a window that was only started ahead of need.
void stand_down_window(Presence& presence);
// A client declared the role "window": lifts the restart guard and delivers
// what waits for it.
void window_connected(Presence& presence);
// Starts the window program unless the guard forbids it or there is none;
// true when it was started now.
bool start_window(Presence& presence, bool prepared);
// Body of the thread that waits for a started window program, so that an
// ended window leaves no zombie behind.
void wait_child(Process child);

// The hand-off, for an agent started without "--index": when the installed
// application is beside the agent, runs it with the agent's arguments (`args`,
// without the program name) and gives its outcome; nothing when it does not
// apply and start-up goes on.
std::optional<Result<void>> try_window_handoff(const std::vector<std::string>& args);

}  // namespace morvel::agent
