/*
 * Launches the shell binary as a child process for tests and collects how it ended. start_shell
 * builds argv and the environment from a ShellLaunch. finish_shell waits for the exit and checks
 * standard error through toolkit_complaints. shell_environment is also exported for the real
 * agent, which starts the shell itself.
 */
#include "shell/testing/shell_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace morvel::shell::testing {

// The path is fixed when this file is compiled.
const char* shell_binary() { return MORVEL_SHELL_BINARY; }

std::string steady_gtk_config(const std::string& dir) {
  std::filesystem::create_directories(std::filesystem::path(dir) / "gtk-3.0");
  // The stream is a temporary, so the file is written and closed before the function returns; a
  // second call overwrites it.
  std::ofstream(std::filesystem::path(dir) / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink = false\n";
  return dir;
}

std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> shell_environment(
    const ShellLaunch& launch) {
  // Each variable this function may set from the launch is also listed here, so a launch without
  // it leaves the variable absent instead of inheriting the test runner's value.
  std::vector<std::string> unset = {"DISPLAY",         "WAYLAND_DISPLAY",          "XAUTHORITY",  "MORVEL_TRAY",
                                    "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "XDG_CONFIG_HOME"};
  std::vector<std::pair<std::string, std::string>> set = {
      // No accessibility bus and no settings daemon: GTK would wait for them.
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      // Without a bus of its own the shell must not find (or start) another.
      {"DBUS_SESSION_BUS_ADDRESS", launch.bus ? launch.bus->address() : "unix:path=/nonexistent/morvel-test-bus"},
  };
  if (launch.x) set.emplace_back("DISPLAY", launch.x->display());
  if (launch.tray) set.emplace_back("MORVEL_TRAY", *launch.tray);
  if (!launch.runtime_dir.empty()) set.emplace_back("XDG_RUNTIME_DIR", launch.runtime_dir);
  if (!launch.config_home.empty()) set.emplace_back("XDG_CONFIG_HOME", launch.config_home);
  return {std::move(unset), std::move(set)};
}

Process start_shell(const ShellLaunch& launch) {
  SpawnOptions o;
  o.argv = {shell_binary()};
  o.argv.insert(o.argv.end(), launch.args.begin(), launch.args.end());
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  std::tie(o.unset_env, o.set_env) = shell_environment(launch);
  auto p = Process::spawn(o);
  if (!p) {
    ADD_FAILURE() << p.error().text();
    // The return type needs a Process, so there is nothing to return; abort ends the test program
    // after the failure is recorded.
    std::abort();
  }
  return std::move(*p);
}

ShellEnd finish_shell(Process& shell) {
  auto out = shell.read_all(30s);
  if (!out) {
    ADD_FAILURE() << "the shell did not end: " << out.error().text();
    return {};
  }
  // Comparing with an empty vector makes a failure print every matching line.
  EXPECT_EQ(toolkit_complaints(out->err), std::vector<std::string>{}) << "the toolkit complained";
  return {out->status, out->err};
}

std::vector<std::string> toolkit_complaints(const std::string& err) {
  // "Domain-LEVEL **" with a domain, "LEVEL **" without one.
  static const std::regex complaint(R"((^|[ -])(WARNING|CRITICAL|ERROR) \*\*)");
  std::vector<std::string> lines;
  std::istringstream in(err);
  // "(morvel-shell:123): Gtk-CRITICAL **: x" matches through the hyphen, and a line opening with
  // "WARNING **" matches through the start anchor. "Gtk-Message **" does not match.
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, complaint)) lines.push_back(line);
  return lines;
}

}  // namespace morvel::shell::testing
