/*
 * Keeps a separate shell program running beside the agent. start_shell finds the program and runs
 * keep_shell on its own thread. That thread spawns the shell with the socket path, records it in
 * shared state, polls until it exits and starts it again after a pause. stop_shell raises the stop
 * flag, wakes any sleep, kills the recorded shell and joins the thread. The loop also ends when a
 * spawn fails or when quick exits come too often in a row.
 */
#include "agent/companion/shell_keeper.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "platform/executable.h"

namespace morvel::agent {
namespace {

// Sleeps for `d`, or less when stop is asked for meanwhile.
void sleep_unless_stopped(ShellKeeperState& s, std::chrono::nanoseconds d) {
  std::unique_lock lock(s.sleep_lock);
  // The predicate ends the wait early once stop is raised; stop_shell raises it under this same
  // lock, so the wake cannot slip in between the check and the wait.
  s.sleep_wake.wait_for(lock, d, [&] { return s.stop.load(); });
}

// Watches the recorded shell until it ends; empties the slot and gives its
// status.
ExitStatus watch_shell(ShellKeeperState& s, std::chrono::nanoseconds poll) {
  while (true) {
    {
      // The lock is held only for each try_wait, so stop_shell can take it and kill the shell
      // between polls.
      std::lock_guard lock(s.shell_lock);
      if (auto status = s.shell->try_wait()) {
        s.shell.reset();
        return *status;
      }
    }
    sleep_unless_stopped(s, poll);
  }
}

}  // namespace

std::optional<std::string> shell_program() {
  std::string path;
  // "0" turns the shell off, any other value is its path, and without the variable "morvel-shell"
  // beside the agent's executable is used.
  if (const char* env = std::getenv("MORVEL_SHELL")) {
    if (std::string_view(env) == "0") return std::nullopt;
    path = env;
  } else {
    auto exe = platform::current_executable();
    if (!exe || exe->parent_path().empty()) return std::nullopt;
    path = (exe->parent_path() / "morvel-shell").string();
  }
  std::error_code ec;
  // Errors from the check land in `ec` and count as not found.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<ShellKeeper> start_shell(const std::string& socket_path, ShellKeeperOptions options) {
  auto path = shell_program();
  if (!path) return std::nullopt;
  ShellKeeper keeper;
  keeper.state = std::make_shared<ShellKeeperState>();
  try {
    // The thread shares only the state with the keeper; the caller must end it through stop_shell,
    // which joins it.
    keeper.thread = std::thread(keep_shell, *path, socket_path, keeper.state, std::move(options));
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  return keeper;
}

void keep_shell(std::string shell_path, std::string socket_path, std::shared_ptr<ShellKeeperState> state,
                ShellKeeperOptions options) {
  set_thread_name("shell");
  ShellKeeperState& s = *state;
  // Counts consecutive runs shorter than quick_run. With quick_failures_allowed at 2, a long run
  // resets it to 0, and the third quick exit in a row makes it 3 > 2, which gives up.
  int quick_failures = 0;
  while (true) {
    const auto began = std::chrono::steady_clock::now();
    SpawnOptions spawn;
    spawn.argv = {shell_path, "--socket", socket_path};
    auto child = Process::spawn(spawn);
    if (!child) {
      log_event(LogLevel::Error, log_target::kPresence, "the shell would not start",
                {{"error", child.error().text()}, {"path", shell_path}});
      return;
    }
    if (options.after_spawn) options.after_spawn(s);
    const pid_t pid = child->pid();
    {
      std::lock_guard lock(s.shell_lock);
      s.shell = std::move(*child);
      // A stop that came after this shell started and before it was recorded
      // found nothing to kill; it is seen here, under the same lock that
      // stop_shell takes after raising the flag.
      if (s.stop.load()) s.shell->kill();
    }
    log_event(LogLevel::Info, log_target::kPresence, "started the shell", {{"pid", std::to_string(pid)}});

    const ExitStatus status = watch_shell(s, options.poll);
    // A shell killed by stop_shell ends here without a restart.
    if (s.stop.load()) return;

    const auto ran = std::chrono::steady_clock::now() - began;
    quick_failures = ran >= options.quick_run ? 0 : quick_failures + 1;
    if (quick_failures > options.quick_failures_allowed) {
      log_event(LogLevel::Error, log_target::kPresence, "the shell keeps failing at once, giving up",
                {{"status", status.text()}});
      return;
    }
    log_event(LogLevel::Warn, log_target::kPresence, "the shell stopped, starting it again",
              {{"status", status.text()}});
    sleep_unless_stopped(s, options.restart_pause);
    if (s.stop.load()) return;
  }
}

void stop_shell(ShellKeeper& keeper) {
  if (!keeper.state) return;
  ShellKeeperState& s = *keeper.state;
  {
    std::lock_guard lock(s.sleep_lock);
    // The flag is raised before the kill below, so the keeper, which checks it under the shell
    // lock after recording a shell, cannot restart it.
    s.stop.store(true);
  }
  s.sleep_wake.notify_all();
  {
    std::lock_guard lock(s.shell_lock);
    if (s.shell) s.shell->kill();  // a failure is ignored: the keeper sees the end at its next look
  }
  if (keeper.thread.joinable()) keeper.thread.join();
}

}  // namespace morvel::agent
