/*
 * Locates the installed window application relative to the agent's executable, then either runs it
 * and waits for its outcome or starts a separate window program and returns its process.
 */
#include "platform/window_launcher.h"

#include <system_error>

namespace morvel::platform {

std::optional<std::filesystem::path> installed_window_app(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  // A folder with no relative path is a bare root such as "/", which has nowhere above it to look.
  // For "/opt/m/bin/agent" the result would be "/opt/m/Helpers/morvel-ui".
  if (folder.empty() || !folder.has_relative_path()) return std::nullopt;
  const auto root = folder.parent_path();
  if (root.empty()) return std::nullopt;
  auto app = root / "Helpers" / "morvel-ui";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(app, ec)) return std::nullopt;
  return app;
}

Result<void> run_window_app(const std::filesystem::path& app, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv.push_back(app.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto child = Process::spawn(o);
  if (!child) {
    // The cause without our own "starting …" phrase: the message names the
    // window, not the path.
    return fail("the window would not open: " + child.error().root());
  }
  // The agent blocks here until the application ends, and a non-success status gets the same
  // message prefix as a spawn failure.
  ExitStatus status = child->wait();
  if (!status.success()) return fail("the window would not open: " + status.text());
  return {};
}

Result<Process> start_window_program(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.unset_env = {"ELECTRON_RUN_AS_NODE"};
  // In a group of its own, a signal sent to the agent's process group does not reach the window
  // program.
  o.new_process_group = true;
  return Process::spawn(o);
}

}  // namespace morvel::platform
