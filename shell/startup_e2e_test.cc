// The built program's start-up: its command line, the display, the
// connection, the first requests in their order, and its end when the agent
// goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/scripted_agent.h"
#include "shell/testing/shell_process.h"

namespace morvel::shell::testing {
namespace {

// The expected error lines are built from this usage text, matching what `parse_shell_args`
// reports.
const std::string kUsage = "morvel-shell --socket <path>";

// Arguments are checked first in `shell_main`, so these cases fail before any display or agent is
// tried.
TEST(ShellStartup, ArgumentsOtherThanOneSocketPathAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A trailing "--socket" drops the earlier path, so the fourth case gives the usage alone, not an
  // unknown-argument error.
  const std::vector<Case> cases = {
      {{}, "Error: " + kUsage + "\n"},
      {{"--verbose"}, "Error: unknown argument --verbose\n\n" + kUsage + "\n"},
      {{"--socket"}, "Error: " + kUsage + "\n"},
      {{"--socket", "a", "--socket"}, "Error: " + kUsage + "\n"},
      {{"--socket", "a", "-h"}, "Error: unknown argument -h\n\n" + kUsage + "\n"},
  };
  for (const auto& c : cases) {
    Process shell = start_shell(ShellLaunch().with_args(c.args));
    ShellEnd end = finish_shell(shell);
    EXPECT_EQ(end.status.code, 1);
    EXPECT_EQ(end.err, c.err);
  }
}

// The display is opened before the connection, so the socket path is never tried here.
TEST(ShellStartup, WithoutADisplayItEndsWithAnError) {
  Process shell = start_shell(ShellLaunch().with_args({"--socket", "/nonexistent/agent.sock"}));
  ShellEnd end = finish_shell(shell);
  EXPECT_EQ(end.status.code, 1);
  EXPECT_EQ(end.err, "Error: opening the display\n\nCaused by:\n    cannot open display (DISPLAY is not set)\n");
}

TEST(ShellStartup, NoAgentListeningEndsWithThePathAndTheReason) {
  XServer x;
  morvel::testing::TempDir dir;
  const std::string path = dir.file("agent.sock");
  // `tray_switch("0")` sets MORVEL_TRAY to exactly "0", which puts the shell in window mode.
  Process shell = start_shell(ShellLaunch().on(x).with_args({"--socket", path}).tray_switch("0"));
  ShellEnd end = finish_shell(shell);
  EXPECT_EQ(end.status.code, 1);
  EXPECT_EQ(end.err, "Error: connecting to the agent at " + path + "\n\nCaused by:\n    No such file or directory\n");
}

// The first path has no listener. Only the later path is used, and the agent accepts on it.
TEST(ShellStartup, TheLastSocketPathCountsAndTheFirstLinesComeInOrder) {
  XServer x;
  morvel::testing::TempDir dir;
  ScriptedAgent agent(dir.file("agent.sock"));
  Process shell =
      start_shell(ShellLaunch().on(x).with_args({"--socket", dir.file("nothing.sock"), "--socket", agent.path()}).tray_switch("0"));
  auto link = agent.accept();
  ASSERT_TRUE(link);
  auto expected = startup_requests();
  // "explainBox" is sent only in window mode, after the start-up requests.
  expected.push_back(R"({"id":8,"method":"explainBox","params":{}})");
  EXPECT_EQ(link->read_lines(expected.size()), expected);
  // The agent goes with every request still waiting: the shell ends calmly.
  link->close();
  ShellEnd end = finish_shell(shell);
  // The agent closing the connection ends the reader, which calls `exit_now(0)`, so the process
  // succeeds.
  EXPECT_TRUE(end.status.success()) << end.status.text() << "\n" << end.err;
}

}  // namespace
}  // namespace morvel::shell::testing
