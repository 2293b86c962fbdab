#include "agent/companion/shell_keeper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/testing/fake_program.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::read_lines;
using testing::write_program;

// Short timings, so a test of five restarts takes milliseconds.
ShellKeeperOptions quick_options() {
  ShellKeeperOptions o;
  o.poll = 5ms;
  o.restart_pause = 10ms;
  o.quick_run = 3s;
  return o;
}

class ShellKeeperTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("MORVEL_SHELL"); }
  morvel::testing::TempDir dir;
  LogCapture log{"morvel_agent::presence"};
};

TEST_F(ShellKeeperTest, AShellThatExitsAtOnceIsRestartedFourTimesThenGivenUp) {
  const std::string runs = dir.file("runs");
  ::setenv("MORVEL_SHELL", write_program(dir.file("shell"), "echo \"$1 $2\" >> " + runs + "; exit 1").c_str(), 1);

  auto keeper = start_shell("/tmp/agent.sock", quick_options());
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(log.wait_for("the shell keeps failing at once, giving up"));
  stop_shell(*keeper);

  EXPECT_EQ(read_lines(runs), std::vector<std::string>(5, "--socket /tmp/agent.sock"));
  EXPECT_EQ(log.with_message("started the shell").size(), 5u);
  auto restarts = log.with_message("the shell stopped, starting it again");
  ASSERT_EQ(restarts.size(), 4u);
  EXPECT_EQ(restarts[0].level, LogLevel::Warn);
  EXPECT_EQ(restarts[0].field("status"), "exit status: 1");
  auto gave_up = log.with_message("the shell keeps failing at once, giving up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].level, LogLevel::Error);
  EXPECT_EQ(gave_up[0].field("status"), "exit status: 1");
}

TEST_F(ShellKeeperTest, ALongRunResetsTheCountOfQuickFailures) {
  // Runs 1 and 2 fail at once, run 3 lasts past the quick-run limit, then
  // five more quick failures are needed to give up: eight runs in all.
  const std::string runs = dir.file("runs");
  ::setenv("MORVEL_SHELL",
           write_program(dir.file("shell"), "echo run >> " + runs + "\n[ \"$(wc -l < " + runs +
                                                ")\" -eq 3 ] && sleep 3\nexit 2")
               .c_str(),
           1);
  auto options = quick_options();
  // Far apart, so a quick failure on a loaded machine never counts as long.
  options.quick_run = 1500ms;
  auto keeper = start_shell("/tmp/agent.sock", options);
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(log.wait_for("the shell keeps failing at once, giving up"));
  stop_shell(*keeper);
  EXPECT_EQ(read_lines(runs).size(), 8u);
  EXPECT_EQ(log.with_message("the shell stopped, starting it again").size(), 7u);
}

TEST_F(ShellKeeperTest, StoppingKillsTheRunningShell) {
  ::setenv("MORVEL_SHELL", write_program(dir.file("shell"), "exec sleep 300").c_str(), 1);
  auto keeper = start_shell("/tmp/agent.sock", quick_options());
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(log.wait_for("started the shell"));
  const pid_t pid = std::stoi(log.with_message("started the shell")[0].field("pid"));
  stop_shell(*keeper);
  EXPECT_FALSE(keeper->thread.joinable());
  EXPECT_NE(::kill(pid, 0), 0) << "the shell is killed and reaped";
  EXPECT_TRUE(log.with_message("the shell stopped, starting it again").empty());
}

TEST_F(ShellKeeperTest, AStopBetweenStartingAndRecordingTheShellIsStillSeen) {
  // The stop arrives after the shell started and before it is in the slot:
  // stop_shell's own look finds nothing to kill, so the keeper must kill it.
  ::setenv("MORVEL_SHELL", write_program(dir.file("shell"), "exec sleep 300").c_str(), 1);
  auto options = quick_options();
  options.after_spawn = [](ShellKeeperState& s) { s.stop.store(true); };
  auto keeper = start_shell("/tmp/agent.sock", options);
  ASSERT_TRUE(keeper);
  const auto began = std::chrono::steady_clock::now();
  keeper->thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  ASSERT_EQ(log.with_message("started the shell").size(), 1u);
  const pid_t pid = std::stoi(log.with_message("started the shell")[0].field("pid"));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ShellKeeperTest, NoShellRunsForZeroAFolderOrAMissingFile) {
  const std::string folder = dir.file("folder");
  std::filesystem::create_directory(folder);
  for (const std::string& value : {std::string("0"), folder, dir.file("missing")}) {
    ::setenv("MORVEL_SHELL", value.c_str(), 1);
    EXPECT_FALSE(shell_program()) << value;
    EXPECT_FALSE(start_shell("/tmp/agent.sock", quick_options())) << value;
  }
  EXPECT_TRUE(log.events().empty());
}

TEST_F(ShellKeeperTest, AShellThatCannotStartEndsTheKeeper) {
  // A regular file that is not executable passes the look but fails to start.
  const std::string shell = dir.file("shell");
  write_program(shell, "exit 0");
  ::chmod(shell.c_str(), 0644);
  ::setenv("MORVEL_SHELL", shell.c_str(), 1);
  auto keeper = start_shell("/tmp/agent.sock", quick_options());
  ASSERT_TRUE(keeper);
  keeper->thread.join();
  auto failed = log.with_message("the shell would not start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("path"), shell);
}

}  // namespace
}  // namespace morvel::agent
