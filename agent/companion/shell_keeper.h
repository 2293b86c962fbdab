// The shell keeper: in socket mode the agent starts the menu-bar shell with
// its socket path and keeps it running for as long as the agent runs. A
// shell that stops is started again after a pause; one that keeps stopping
// at once is given up on, so a broken install does not spin.
//
//   std::optional<ShellKeeper> keeper = start_shell(socket_path);
//   ...
//   if (keeper) stop_shell(*keeper);   // at shutdown: kills the shell, joins
//
// The keeper thread ("shell") and stop_shell share the running shell under the
// lock "shell"; the keeper holds it only for a look or a change, never while
// it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/process.h"

namespace morvel::agent {

struct ShellKeeperOptions {
  std::chrono::nanoseconds poll{250'000'000};    // look at a running shell this often
  std::chrono::nanoseconds quick_run{std::chrono::seconds(3)};  // a shorter run is a quick failure
  std::chrono::nanoseconds restart_pause{std::chrono::seconds(2)};
  int quick_failures_allowed = 4;  // one more quick failure in a row gives up
  // Tests only: runs on the keeper thread right after a shell has started and
  // before it is recorded in the slot.
  std::function<void(struct ShellKeeperState&)> after_spawn;
};

struct ShellKeeperState {
  std::atomic<bool> stop{false};
  std::mutex shell_lock;  // "shell"
  std::optional<Process> shell;
  // Wakes the keeper's sleeps when stop is asked for, so shutdown never waits
  // out a pause.
  std::mutex sleep_lock;
  std::condition_variable sleep_wake;
};

struct ShellKeeper {
  std::shared_ptr<ShellKeeperState> state;
  std::thread thread;  // "shell"
};

// The shell to keep: MORVEL_SHELL when set ("0" exactly: none), else
// "morvel-shell" beside the agent's executable; nothing when that is not a
// regular file (links followed). Nothing is logged for "none".
std::optional<std::string> shell_program();

// Starts the keeper thread for the shell program; nothing when no shell is to
// run.
std::optional<ShellKeeper> start_shell(const std::string& socket_path, ShellKeeperOptions options = {});

// Body of the thread "shell".
void keep_shell(std::string shell_path, std::string socket_path, std::shared_ptr<ShellKeeperState> state,
                ShellKeeperOptions options);

// Kills the running shell and waits for the keeper thread to end.
void stop_shell(ShellKeeper& keeper);

}  // namespace morvel::agent
