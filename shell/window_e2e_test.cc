// Window mode end to end: the built shell on its own Xvfb, read back with
// tesseract and clicked with xdotool, against a scripted agent and against
// the real agent.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "shell/testing/desktop_session.h"
#include "shell/testing/scripted_agent.h"
#include "shell/testing/shell_process.h"

namespace morvel::shell::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::vector<std::string> kButtonWords = {"Pause", "indexing", "Start", "listening", "Open", "Morvel", "Quit"};

// Reads the window until every word is there (bounded); gives the last read.
std::vector<Word> read_until_words(const XServer& x, unsigned long id, const std::vector<std::string>& wanted) {
  std::vector<Word> words;
  wait_until(
      [&] {
        words = read_window(x, id);
        for (const auto& w : wanted)
          if (!find_word(words, w)) return false;
        return true;
      },
      30s);
  return words;
}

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

TEST(WindowButtons, PauseReflowsTheRowOnceIndexingIsPaused) {
  morvel::testing::TempDir dir;
  XServer x;
  ScriptedAgent agent(dir.file("agent.sock"));
  Process shell = start_shell(ShellLaunch().on(x).with_args({"--socket", agent.path()}).tray_switch("0"));
  auto link = agent.accept();
  ASSERT_TRUE(link);
  ASSERT_EQ(link->read_lines(8).size(), 8u);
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
  link->close();
  EXPECT_TRUE(finish_shell(shell).status.success());
}

// The real agent in socket mode starts the shell itself and is watched by a
// client with the role "window".
TEST(WindowWithTheAgent, OpenSurfacesTheWindowAndQuitStopsTheAgentAndTheShell) {
  morvel::testing::TempDir dir;
  XServer x;
  fs::create_directories(dir.file("data"));
  const std::string socket = dir.file("data/agent.sock");
  SpawnOptions o;
  o.argv = {MORVEL_AGENT_BINARY,          "--index", dir.file("data/index.db"), "--cache", dir.file("data/cache"),
            "--models", dir.file("data/models"), "--socket", socket};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Pipe;
  std::tie(o.unset_env, o.set_env) = shell_environment(ShellLaunch().on(x).tray_switch("0"));
  o.unset_env.insert(o.unset_env.end(), {"MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_BUNDLED_MODELS", "MORVEL_CLOUD_URL"});
  o.set_env.insert(o.set_env.end(), {{"MORVEL_SHELL", shell_binary()},
                                     {"MORVEL_KEYRING", "0"},
                                     {"MORVEL_POWER", "mains"},
                                     {"MORVEL_DECODE", dir.file("no-decoder")}});
  auto agent = Process::spawn(o);
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(wait_until([&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  auto window = connect_client(socket);
  ASSERT_TRUE(window);
  window->send(R"({"id":1,"method":"client","params":{"role":"window"}})");

  auto id = wait_for_window(x, "Morvel", 30s);
  ASSERT_TRUE(id) << "the agent's shell never showed its window";
  auto words = read_until_words(x, *id, {"Open", "Quit"});
  auto open = find_word(words, "Open");
  ASSERT_TRUE(open) << words_text(words);
  click_in_window(x, *id, open->centre_x(), open->centre_y());
  auto surface = window->read_until(R"("event":"surface")");
  ASSERT_TRUE(surface);
  EXPECT_EQ(Json::parse(*surface)["data"], Json::object());

  auto quit = find_word(words, "Quit");
  ASSERT_TRUE(quit);
  click_in_window(x, *id, quit->centre_x(), quit->centre_y());
  auto ended = agent->read_all(60s);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(ended->status.success()) << ended->status.text() << "\n" << ended->err;
  // The agent logged the shell's pid when it started it; that shell is gone.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ended->err, m, std::regex("started the shell.*pid=\"?([0-9]+)"))) << ended->err;
  EXPECT_NE(::kill(std::stoi(m[1]), 0), 0);
  EXPECT_FALSE(wait_for_window(x, "Morvel", 200ms));
}

}  // namespace
}  // namespace morvel::shell::testing
