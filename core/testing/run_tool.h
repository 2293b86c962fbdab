// Runs a command-line tool a test needs (an encoder, a converter, a model
// writer) to its end, within a generous limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::testing {

// `argv[0]` is the tool's full path. A tool that fails gives an error with
// its exit status and what it wrote on standard error.
Result<void> run_tool(std::vector<std::string> argv,
                      std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace morvel::testing
