// Starting the built morvel-shell for a test: on the test's own display and
// bus (or none), with its standard error collected, nothing inherited from
// the developer's desktop.
//
//   Process shell = start_shell(ShellLaunch().on(x).with_bus(&bus).with_args({"--socket", agent.path()}));
//   ...
//   ShellEnd end = finish_shell(shell);   // once the agent has closed
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "shell/testing/desktop_session.h"

namespace morvel::shell::testing {

struct ShellLaunch {
  const XServer* x = nullptr;         // no display when absent
  const SessionBus* bus = nullptr;    // a bus nobody answers on when absent
  std::vector<std::string> args;
  std::optional<std::string> tray;    // MORVEL_TRAY, unset when absent
  std::string runtime_dir;            // XDG_RUNTIME_DIR, unset when empty
  std::string config_home;            // XDG_CONFIG_HOME, unset when empty

  ShellLaunch& on(const XServer& server) { x = &server; return *this; }
  ShellLaunch& with_bus(const SessionBus* b) { bus = b; return *this; }
  ShellLaunch& with_args(std::vector<std::string> a) { args = std::move(a); return *this; }
  ShellLaunch& tray_switch(std::optional<std::string> t) { tray = std::move(t); return *this; }
  ShellLaunch& runtime(std::string dir) { runtime_dir = std::move(dir); return *this; }
  ShellLaunch& config(std::string dir) { config_home = std::move(dir); return *this; }
};

// Writes a GTK settings file into `dir` whose text cursor does not blink,
// so that screenshots of an unchanged window are equal; gives `dir`.
std::string steady_gtk_config(const std::string& dir);

// The built program's path.
const char* shell_binary();

// Starts the shell; fails the test when it cannot.
Process start_shell(const ShellLaunch& launch);

// The environment a shell of this launch gets, as variables to unset and to
// set, for programs (the agent) that start the shell themselves.
std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> shell_environment(
    const ShellLaunch& launch);

struct ShellEnd {
  ExitStatus status;
  std::string err;  // its standard error
};
// Waits (bounded) for the shell to end and collects its standard error; a
// toolkit complaint in it fails the test.
ShellEnd finish_shell(Process& shell);

// The lines of a standard error where GLib or a library over it (GDK, GTK,
// the indicator) logged a warning or a critical, as GLib's default handler
// writes them: "(morvel-shell:123): Gtk-CRITICAL **: …". A critical is how
// the toolkit reports a call on a widget that has gone.
std::vector<std::string> toolkit_complaints(const std::string& err);

}  // namespace morvel::shell::testing
