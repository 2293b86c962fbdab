/*
 * Spawns the tool with input from /dev/null and both outputs piped, collects them within the
 * limit, and turns an unsuccessful exit into an error carrying standard error.
 */
#include "core/testing/run_tool.h"

#include "core/process.h"

namespace morvel::testing {

Result<void> run_tool(std::vector<std::string> argv, std::chrono::seconds limit) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  MORVEL_TRY(Process p, Process::spawn(o));
  MORVEL_TRY(ProcessOutput out, p.read_all(limit));
  if (!out.status.success()) return fail(o.argv[0] + " failed: " + out.status.text() + ": " + out.err);
  return {};
}

}  // namespace morvel::testing
