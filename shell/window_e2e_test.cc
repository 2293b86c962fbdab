// Window mode end to end: the built shell on its own Xvfb, read back with
// tesseract and clicked with xdotool, against a scripted agent and against
// the real agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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

// Boxes of columns that differ from the window's ground in the band of
// rows [top, bottom): [left, right) each, left to right.
std::vector<std::pair<int, int>> column_boxes(const WindowPicture& p, int top, int bottom, int from, int to) {
  constexpr int kGround[] = {5, 68};  // beside the text, clear of the rounded corners
  std::vector<std::pair<int, int>> boxes;
  for (int x = from; x < to; ++x) {
    bool ink = false;
    for (int y = top; y < bottom && !ink; ++y) ink = p.distance(x, y, kGround[0], kGround[1]) > 24;
    if (!ink) continue;
    if (!boxes.empty() && boxes.back().second == x) ++boxes.back().second;
    else boxes.emplace_back(x, x + 1);
  }
  return boxes;
}

// The same turned: bands of rows [top, bottom) holding something other than
// the ground between columns `from` and `to`.
std::vector<std::pair<int, int>> row_bands(const WindowPicture& p, int top, int bottom, int from, int to) {
  std::vector<std::pair<int, int>> bands;
  for (int y = top; y < bottom; ++y) {
    bool ink = false;
    for (int x = from; x < to && !ink; ++x) ink = p.distance(x, y, 5, 68) > 24;
    if (!ink) continue;
    if (!bands.empty() && bands.back().second == y) ++bands.back().second;
    else bands.emplace_back(y, y + 1);
  }
  return bands;
}

// The window as it first shows, before any reply: the four buttons side by
// side 8 pixels apart, and both lines of the status label whole, above them.
TEST_F(WindowShell, TheButtonsAndTheLabelAreLaidOutFromTheStart) {
  auto id = wait_for_window(x, "Morvel");
  ASSERT_TRUE(id);
  // The first refresh has run once the label reads.
  read_until_words(x, *id, {"No", "photos", "yet", "Not", "listening"});
  auto p = window_picture(x, *id);
  ASSERT_TRUE(p);
  ASSERT_EQ(std::pair(p->width, p->height), std::pair(640, 136));

  // The buttons' band: 30 rows above the 10 left under them.
  const auto buttons = column_boxes(*p, 96, 126, 10, 630);
  ASSERT_EQ(buttons.size(), 4u) << "the buttons run into one another";
  EXPECT_EQ(buttons.front().first, 20);
  for (std::size_t i = 1; i < buttons.size(); ++i)
    EXPECT_EQ(buttons[i].first - buttons[i - 1].second, 8) << "between buttons " << i - 1 << " and " << i;

  // The top of the row: the highest full line across the first button (its
  // top edge) in the window's lower half.
  const auto [left, right] = buttons.front();
  int row_top = 126;
  for (int y = 126; y >= 68; --y) {
    const auto across = column_boxes(*p, y, y + 1, left + 6, right - 6);
    if (across.size() == 1 && across[0] == std::pair(left + 6, right - 6)) row_top = y;
  }
  ASSERT_LT(row_top, 110);

  // The label under the field: two lines of the same height, clear of the row.
  const auto lines = row_bands(*p, 50, row_top, 20, 620);
  ASSERT_EQ(lines.size(), 2u) << "the label's lines";
  EXPECT_EQ(lines[1].second - lines[1].first, lines[0].second - lines[0].first) << "the second line is cut";
  EXPECT_LT(lines[1].second, row_top) << "the label runs into the buttons";
}

// A flood of "progress" lines, as while indexing, leaves the window painted:
// it shows a new state while the lines keep coming.
TEST_F(WindowShell, TheWindowIsPaintedWhileEventsFloodIn) {
  link->send(R"({"id":2,"result":{"total":1000000,"indexed":0,"complete":false,"paused":false}})");
  auto id = wait_for_window(x, "Morvel");
  ASSERT_TRUE(id);
  read_until_words(x, *id, {"Indexing", "1,000,000"});
  const auto before = window_picture(x, *id);
  ASSERT_TRUE(before);

  // 10,000 lines a second for up to 20 s: far more than the shell can show
  // one by one, far less than it can take in.
  std::atomic<bool> stop{false}, ended{false};
  std::thread flood([&] {
    for (int batch = 0; batch < 400 && !stop; ++batch) {
      std::string lines;
      for (int i = 1; i <= 500; ++i) {
        if (!lines.empty()) lines += '\n';
        lines += R"({"event":"progress","data":{"total":1000000,"indexed":)" + std::to_string(batch * 500 + i) +
                 R"(,"complete":false,"paused":false}})";
      }
      link->send(lines);
      std::this_thread::sleep_for(50ms);
    }
    ended = true;
  });
  bool painted = false;
  wait_until(
      [&] {
        const bool flooding = !ended;
        auto now = window_picture(x, *id);
        painted = flooding && now && now->rgb != before->rgb;
        return painted || !flooding;
      },
      60s);
  stop = true;
  flood.join();
  EXPECT_TRUE(painted) << "the window was not painted while the events came";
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
  // The buttons can still change size a moment after the window shows (as its
  // state arrives): the clicks go where two readings in a row agree, or a
  // click meant for "Quit" lands on "Open" once the row has grown.
  std::vector<Word> words;
  std::optional<Word> open, quit;
  for (int reading = 0; reading < 10; ++reading) {
    words = read_until_words(x, *id, {"Open", "Quit"});
    auto open_now = find_word(words, "Open");
    auto quit_now = find_word(words, "Quit");
    const bool settled = open && quit && open_now && quit_now && open_now->left == open->left &&
                         quit_now->left == quit->left;
    open = open_now;
    quit = quit_now;
    if (settled) break;
  }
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
