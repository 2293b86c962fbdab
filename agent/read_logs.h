// The two one-shot modes that run before logging exists and end the process:
// `--read-logs` prints the agent's and the window's log files, opening sealed
// sections with the log key when it is at hand; `--forget-key` removes every
// key and secret the agent keeps for a library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::agent {

// Prints "agent.log.1", "agent.log", "window.log.1" and "window.log" from the
// logs folder to `out_fd`, each after "==> name <==", with sealed lines opened
// by the log key read from `store`. Without a log key, a notice follows on
// `err_fd`. Fails with "no logs in " + the folder when none of them exists.
Result<void> read_logs(const std::string& logs_folder, vault::SecretStore& store, int out_fd = 1, int err_fd = 2);

// The folder holding the secrets for `--read-logs`: beside the first
// "--index" value, else the folder above the logs folder.
std::string read_logs_key_folder(const std::vector<std::string>& args, const std::string& logs_folder);

// The folder of a path: "." when it has no parent or an empty one.
std::string parent_folder(const std::string& path);

// The whole `--read-logs` mode over the process's arguments (without the
// program's path): the logs folder after "--read-logs", the key folder, the
// store, the printing.
Result<void> run_read_logs(const std::vector<std::string>& args);

// The whole `--forget-key` mode: the index folder from the first "--index"
// and its value, then every key and secret forgotten. Prints nothing.
Result<void> run_forget_key(const std::vector<std::string>& args);

}  // namespace morvel::agent
