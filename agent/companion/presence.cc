#include "agent/companion/presence.h"

#include <system_error>
#include <thread>

#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/log.h"
#include "platform/executable.h"
#include "platform/window_launcher.h"

namespace morvel::agent {
namespace {

// Without a role query (stdio mode) the one client counts as the window.
bool window_is_connected(Presence& p) { return !p.role_query || p.role_query("window"); }
bool no_window_is_connected(Presence& p) { return p.role_query && !p.role_query("window"); }

// Starts a thread, or ends the process: the agent cannot run on without its
// threads.
template <typename F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace

bool start_window(Presence& p, bool prepared) {
  std::lock_guard started(p.started_lock);
  const auto now = std::chrono::steady_clock::now();
  if (p.started && (now < *p.started || now - *p.started < p.restart_guard)) return false;
  if (!p.window_program) {
    log_event(LogLevel::Warn, log_target::kPresence, "asked to open a window, and no way to start one was given");
    return false;
  }
  std::vector<std::string> args = p.window_args;
  if (prepared) args.push_back("--prepared");
  auto child = platform::start_window_program(*p.window_program, args);
  if (!child) {
    log_event(LogLevel::Error, log_target::kPresence, "the window would not start",
              {{"exe", *p.window_program}, {"error", child.error().text()}});
    return false;
  }
  log_event(LogLevel::Info, log_target::kPresence, "started the window",
            {{"pid", std::to_string(child->pid())}, {"prepared", prepared ? "true" : "false"}});
  p.started = std::chrono::steady_clock::now();
  spawn_detached([c = std::move(*child)]() mutable { wait_child(std::move(c)); });
  return true;
}

void wait_child(Process child) {
  child.close_stdin();
  child.wait();
}

void surface_window(Presence& p, proto::Json data) {
  p.started_prepared.store(false);
  p.stand_down_pending.store(false);
  if (window_is_connected(p)) {
    proto::emit_event(p.out, "surface", std::move(data));
    return;
  }
  {
    std::lock_guard pending(p.pending_lock);
    p.pending = std::move(data);  // the newest wish replaces one already waiting
  }
  // When no window can start now, the data waits for the next one that
  // connects.
  (void)start_window(p, false);
}

void prepare_window(Presence& p) {
  if (!no_window_is_connected(p)) return;
  if (start_window(p, true)) p.started_prepared.store(true);
}

void stand_down_window(Presence& p) {
  if (!p.started_prepared.exchange(false)) return;
  if (no_window_is_connected(p)) {
    p.stand_down_pending.store(true);
    return;
  }
  proto::emit_event(p.out, "standDown", proto::Json::object());
}

void window_connected(Presence& p) {
  {
    std::lock_guard started(p.started_lock);
    p.started.reset();
  }
  {
    std::lock_guard pending(p.pending_lock);
    if (p.pending) {
      // Sent while "pending" is held, so that a surface_window on another
      // thread either sees this window or leaves its data for the next one.
      proto::emit_event(p.out, "surface", std::move(*p.pending));
      p.pending.reset();
      return;
    }
  }
  if (p.stand_down_pending.exchange(false)) proto::emit_event(p.out, "standDown", proto::Json::object());
}

std::optional<Result<void>> try_window_handoff(const std::vector<std::string>& args) {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  auto app = platform::installed_window_app(*exe);
  if (!app) return std::nullopt;
  return platform::run_window_app(*app, args);
}

}  // namespace morvel::agent
