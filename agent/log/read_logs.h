// Reading logs back: the agent's and the window's log files printed in order,
// sealed sections opened with the log key when it is at hand. Runs before
// logging exists, as the `--read-logs` mode of the program.
#pragma once

#include <string>

#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::agent {

// Prints "agent.log.1", "agent.log", "window.log.1" and "window.log" from the
// logs folder to `out_fd`, each after "==> name <==", with sealed lines opened
// by the log key read from `store`. Without a log key, a notice follows on
// `err_fd`. Fails with "no logs in " + the folder when none of them exists.
Result<void> read_logs(const std::string& logs_folder, vault::SecretStore& store, int out_fd = 1, int err_fd = 2);

}  // namespace morvel::agent
