// Starting the windowed application, the one program the agent runs but does
// not ship. Two ways exist:
// - the hand-off, when the agent is started without an index: the installed
//   application beside the agent is run with the agent's own arguments, and the
//   agent ends with its outcome;
// - the window program named on the command line (`--window`, `--window-arg`),
//   started while the agent serves and left running on its own.
//
// On this system the installed application is the executable
// "Helpers/morvel-ui" beside the folder that holds the agent, run directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace morvel::platform {

// The installed application for an agent at `executable`: the parent of the
// executable's folder, joined with "Helpers" and "morvel-ui", when that is a
// regular file (links followed). Nothing when the executable has no folder,
// that folder no parent, or the application is not there.
std::optional<std::filesystem::path> installed_window_app(const std::filesystem::path& executable);

// Runs the installed application with `args` (the agent's arguments without
// the program name) on the agent's standard streams and waits for it. Fails
// with "the window would not open: " and the cause, or its exit status
// ("exit status: 1") when it ended without success.
Result<void> run_window_app(const std::filesystem::path& app, const std::vector<std::string>& args);

// Starts a window program: `program`, then `args` in order, in a process group
// of its own, with the agent's environment less ELECTRON_RUN_AS_NODE (which
// would make such a program run as a plain script host instead of a window),
// and the agent's working folder and standard streams.
Result<Process> start_window_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace morvel::platform
