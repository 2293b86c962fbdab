// The two one-shot modes that run before logging exists and end the process:
// `--read-logs` prints the agent's and the window's log files (the printing
// is agent/log's), `--forget-key` removes every key and secret the agent keeps
// for a library. And the key folder both they and serving work out.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::agent {

// The folder of a path: "." when it has no parent or an empty one. The key
// folder of a library is the parent folder of its index.
std::string parent_folder(const std::string& path);

// The folder holding the secrets for `--read-logs`: beside the first
// "--index" value, else the folder above the logs folder.
std::string read_logs_key_folder(const std::vector<std::string>& args, const std::string& logs_folder);

// The whole `--read-logs` mode over the process's arguments (without the
// program's path): the logs folder after "--read-logs", the key folder, the
// store, the printing.
Result<void> run_read_logs(const std::vector<std::string>& args);

// The whole `--forget-key` mode: the index folder from the first "--index"
// and its value, then every key and secret forgotten. Prints nothing.
Result<void> run_forget_key(const std::vector<std::string>& args);

}  // namespace morvel::agent
