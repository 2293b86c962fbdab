// The built shell in tray mode on a display and session bus of its own, with
// a fake StatusNotifierWatcher, against a scripted agent; its icon folder
// goes in a runtime folder of the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/testing/temp_dir.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/scripted_agent.h"
#include "shell/testing/shell_process.h"
#include "shell/testing/status_notifier.h"

namespace morvel::shell::testing {

class ScriptedTrayShell : public ::testing::Test {
 protected:
  ScriptedTrayShell() { std::filesystem::create_directories(runtime_dir()); }
  std::string runtime_dir() const { return dir.file("run"); }

  // Starts the shell and takes its connection and its first seven requests;
  // `config_home` holds the GTK settings it finds, when given.
  void start_tray_shell(std::optional<std::string> tray_switch = std::nullopt, std::string config_home = "") {
    ASSERT_TRUE(watcher.ready());
    shell.emplace(start_shell(ShellLaunch()
                                  .on(x)
                                  .with_bus(&bus)
                                  .with_args({"--socket", agent.path()})
                                  .tray_switch(std::move(tray_switch))
                                  .runtime(runtime_dir())
                                  .config(std::move(config_home))));
    link = agent.accept();
    ASSERT_TRUE(link);
    ASSERT_EQ(link->read_lines(7), startup_requests());
  }

  // The agent goes; the shell ends with status 0 and leaves no icon folder.
  ShellEnd stop_tray_shell() {
    link->close();
    ShellEnd end = finish_shell(*shell);
    EXPECT_TRUE(end.status.success()) << end.status.text() << "\n" << end.err;
    EXPECT_TRUE(std::filesystem::is_empty(runtime_dir()));
    return end;
  }

  morvel::testing::TempDir dir;
  XServer x;
  SessionBus bus;
  FakeStatusNotifierWatcher watcher{bus.address()};
  ScriptedAgent agent{dir.file("agent.sock")};
  std::optional<Process> shell;
  std::unique_ptr<AgentConnection> link;
};

}  // namespace morvel::shell::testing
