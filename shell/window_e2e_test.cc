// Window mode end to end: the built shell on its own Xvfb, read back with
// tesseract and clicked with xdotool, against a scripted agent and against
// the real agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/real_agent.h"
#include "shell/testing/scripted_agent.h"
#include "shell/testing/shell_process.h"

namespace morvel::shell::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct NoTrayCase {
  const char* name;
  std::optional<std::string> tray_switch;
  bool with_bus;
  std::string err_line;  // expected on standard error, or empty for none
};

void PrintTo(const NoTrayCase& c, std::ostream* out) { *out << c.name; }

class NoTrayTest : public ::testing::TestWithParam<NoTrayCase> {};

TEST_P(NoTrayTest, TheWindowShowsCentredWithTheStateAndFourButtons) {
  const NoTrayCase& c = GetParam();
  morvel::testing::TempDir dir;
  XServer x;
  std::optional<SessionBus> bus;
  if (c.with_bus) bus.emplace();
  ScriptedAgent agent(dir.file("agent.sock"));
  Process shell = start_shell(ShellLaunch()
                                  .on(x)
                                  .with_bus(bus ? &*bus : nullptr)
                                  .with_args({"--socket", agent.path()})
                                  .tray_switch(c.tray_switch));
  auto link = agent.accept();
  ASSERT_TRUE(link);
  auto id = wait_for_window(x, "Morvel");
  ASSERT_TRUE(id);
  auto geometry = window_geometry(x, *id);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 320);
  EXPECT_EQ(geometry->y, 156);
  EXPECT_EQ(geometry->width, 640);
  EXPECT_EQ(geometry->height, 136);
  EXPECT_TRUE(wait_until([&] { return focused_window(x) == id; })) << "the field never got the focus";
  auto words = read_until_words(x, *id, {"No", "photos", "yet", "Not", "listening", "Pause", "Start", "Open", "Quit"});
  const std::string text = words_text(words);
  for (const char* phrase : {"Search your photos", "No photos yet", "Not listening", "Pause indexing",
                             "Start listening", "Open Morvel", "Quit Morvel"})
    EXPECT_NE(text.find(phrase), std::string::npos) << phrase << " not in: " << text;
  link->close();
  ShellEnd end = finish_shell(shell);
  EXPECT_TRUE(end.status.success()) << end.status.text();
  if (c.err_line.empty()) EXPECT_EQ(end.err.find("no tray"), std::string::npos) << end.err;
  else EXPECT_NE(end.err.find(c.err_line), std::string::npos) << end.err;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NoTrayTest,
    ::testing::Values(NoTrayCase{"switched_off", "0", false, ""},
                      NoTrayCase{"no_watcher_on_the_bus", std::nullopt, true,
                                 "morvel-shell: no tray: making the tray icon: the desktop has no tray: no "
                                 "StatusNotifierWatcher on the session bus and no system tray on the display\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The shell in window mode against a scripted agent, past its first eight
// requests.
class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.emplace(start_shell(ShellLaunch().on(x).with_args({"--socket", agent.path()}).tray_switch("0")));
    link = agent.accept();
    ASSERT_TRUE(link);
    ASSERT_EQ(link->read_lines(8).size(), 8u);
  }
  void TearDown() override {
    if (!link) return;
    link->close();
    EXPECT_TRUE(finish_shell(*shell).status.success());
  }

  morvel::testing::TempDir dir;
  XServer x;
  ScriptedAgent agent{dir.file("agent.sock")};
  std::optional<Process> shell;
  std::unique_ptr<AgentConnection> link;
};

TEST_F(WindowShell, PauseReflowsTheButtonsOnceIndexingIsPaused) {
  link->send(R"({"id":2,"result":{"total":1500,"indexed":300,"complete":false,"paused":false}})");
  auto id = wait_for_window(x, "Morvel");
  ASSERT_TRUE(id);
  auto before = read_until_words(x, *id, {"300", "Pause", "Open", "Quit"});
  auto pause = find_word(before, "Pause");
  auto open_before = find_word(before, "Open");
  ASSERT_TRUE(pause && open_before) << words_text(before);

  click_in_window(x, *id, pause->centre_x(), pause->centre_y());
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"pause","params":{}})");
  link->send(R"({"id":9,"result":null})");
  EXPECT_EQ(link->read_line(), R"({"id":10,"method":"status","params":{}})");
  link->send(R"({"id":10,"result":{"total":1500,"indexed":300,"complete":false,"paused":true}})");

  auto after = read_until_words(x, *id, {"Resume", "paused"});
  auto open_after = find_word(after, "Open");
  auto quit_after = find_word(after, "Quit");
  ASSERT_TRUE(find_word(after, "Resume") && open_after && quit_after) << words_text(after);
  EXPECT_GT(open_after->left, open_before->left);
  EXPECT_GT(quit_after->left, find_word(before, "Quit")->left);
}

TEST_F(WindowShell, EnterSearchesEscClearsThenHidesAndTheShortcutBringsItBack) {
  link->send(R"({"id":7,"result":{"search":"control+super+KeyB","voice":"super+shift+Space"}})");
  EXPECT_EQ(link->read_line(),
            R"({"id":9,"method":"shortcutsRegistered","params":{"portal":false,"search":null,"voice":null}})");
  auto id = wait_for_window(x, "Morvel");
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_until([&] { return focused_window(x) == id; }));

  run_tool(x, {"xdotool", "type", "--delay", "50", "beach"});
  run_tool(x, {"xdotool", "key", "Return"});
  EXPECT_EQ(link->read_line(), R"({"id":10,"method":"openWindow","params":{"query":"beach"}})");
  EXPECT_TRUE(window_viewable(x, *id));

  run_tool(x, {"xdotool", "type", "--delay", "50", "dogs"});
  run_tool(x, {"xdotool", "key", "Escape"});
  auto words = read_until_words(x, *id, {"Search", "your", "photos"});
  EXPECT_FALSE(find_word(words, "dogs")) << words_text(words);
  EXPECT_TRUE(window_viewable(x, *id));
  run_tool(x, {"xdotool", "key", "Escape"});
  EXPECT_TRUE(wait_until([&] { return !window_viewable(x, *id); }));

  run_tool(x, {"xdotool", "key", "ctrl+super+b"});
  EXPECT_TRUE(wait_until([&] { return window_viewable(x, *id); }));
  auto geometry = window_geometry(x, *id);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(std::pair(geometry->x, geometry->y), std::pair(320, 156));
  // Window mode neither closes a box nor prepares the window.
  EXPECT_EQ(link->read_line(800ms), std::nullopt);
}

// The real agent in socket mode starts the shell itself and is watched by a
// client with the role "window".
TEST(WindowWithTheAgent, OpenSurfacesTheWindowAndQuitStopsTheAgentAndTheShell) {
  XServer x;
  RealAgent agent(ShellLaunch().on(x).tray_switch("0"));
  auto window = agent.window_client();
  ASSERT_TRUE(window);

  auto id = wait_for_window(x, "Morvel", 30s);
  ASSERT_TRUE(id) << "the agent's shell never showed its window";
  auto words = read_until_words(x, *id, {"Open", "Quit"});
  auto open = find_word(words, "Open");
  auto quit = find_word(words, "Quit");
  ASSERT_TRUE(open && quit) << words_text(words);
  click_in_window(x, *id, open->centre_x(), open->centre_y());
  auto surface = window->read_until(R"("event":"surface")");
  ASSERT_TRUE(surface);
  EXPECT_EQ(Json::parse(*surface)["data"], Json::object());

  click_in_window(x, *id, quit->centre_x(), quit->centre_y());
  ProcessOutput ended = agent.finish();
  EXPECT_TRUE(ended.status.success()) << ended.status.text() << "\n" << ended.err;
  // The agent logged the shell's pid when it started it; that shell is gone.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ended.err, m, std::regex("started the shell.*pid=\"?([0-9]+)"))) << ended.err;
  EXPECT_NE(::kill(std::stoi(m[1]), 0), 0);
  EXPECT_FALSE(wait_for_window(x, "Morvel", 200ms));
}

}  // namespace
}  // namespace morvel::shell::testing
