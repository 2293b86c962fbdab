// The search bar of tray mode end to end: global shortcuts pressed with
// xdotool on the test's own Xvfb, the focus handed back to another program's
// window, and voice searches, against a scripted agent and the real one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/models.h"
#include "shell/testing/real_agent.h"
#include "shell/testing/scripted_tray.h"

namespace morvel::shell::testing {
namespace {

using Json = nlohmann::json;

const Json kRegistered = {{"portal", false}, {"search", nullptr}, {"voice", nullptr}};

void press(const XServer& x, const char* keys) { run_tool(x, {"xdotool", "key", keys}); }

// The bar, once a shortcut has shown it.
std::optional<unsigned long> wait_for_bar(const XServer& x, std::chrono::milliseconds limit = 20s) {
  return wait_for_window(x, "Morvel", limit);
}

// The bar a shortcut showed, once it has the focus.
unsigned long show_bar_by_shortcut(const XServer& x) {
  press(x, "ctrl+super+b");
  auto bar = wait_for_bar(x);
  EXPECT_TRUE(bar) << "the shortcut did not show the bar";
  if (!bar) return 0;
  EXPECT_TRUE(wait_until([&] { return focused_window(x) == bar; })) << "the bar never took the focus";
  return *bar;
}

// The shell in tray mode against a scripted agent that hands it the default
// shortcuts.
class TrayBarTest : public ScriptedTrayShell {
 protected:
  void SetUp() override {
    start_tray_shell();
    if (HasFatalFailure()) return;
    link->send(R"({"id":7,"result":{"search":"control+super+KeyB","voice":"super+shift+Space","registered":null}})");
    EXPECT_EQ(link->read_line(),
              R"({"id":8,"method":"shortcutsRegistered","params":{"portal":false,"search":null,"voice":null}})");
  }
  void TearDown() override {
    if (link) stop_tray_shell();
  }
  unsigned long show_bar() { return show_bar_by_shortcut(x); }
  // Nothing more from the shell for a moment.
  void expect_quiet() { EXPECT_EQ(link->read_line(800ms), std::nullopt); }
};

TEST_F(TrayBarTest, TheShortcutShowsTheBarAndEscGivesTheFocusBack) {
  OtherWindow other(x, "other");
  ASSERT_TRUE(other.id());
  set_active_window(x, *other.id());
  const unsigned long bar = show_bar();
  auto geometry = window_geometry(x, bar);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 320);
  EXPECT_EQ(geometry->y, 194);
  EXPECT_EQ(geometry->width, 640);
  EXPECT_EQ(geometry->height, 60);
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"prepareWindow","params":{}})");

  press(x, "Escape");
  EXPECT_EQ(link->read_line(), R"({"id":10,"method":"boxClosed","params":{}})");
  EXPECT_TRUE(wait_until([&] { return focused_window(x) == other.id(); })) << "the focus did not go back";
  EXPECT_FALSE(window_viewable(x, bar));
  expect_quiet();
}

TEST_F(TrayBarTest, AWindowThatHasGoneIsNotGivenTheFocus) {
  std::optional<OtherWindow> other(std::in_place, x, "other");
  ASSERT_TRUE(other->id());
  set_active_window(x, *other->id());
  show_bar();
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"prepareWindow","params":{}})");
  other.reset();  // the program ends; its window goes
  press(x, "Escape");
  EXPECT_EQ(link->read_line(), R"({"id":10,"method":"boxClosed","params":{}})");
  // The shell goes on: the shortcut still works.
  show_bar();
  EXPECT_EQ(link->read_line(), R"({"id":11,"method":"prepareWindow","params":{}})");
}

TEST_F(TrayBarTest, LosingTheFocusPutsTheBarAwayAndLeavesTheFocusWhereItWent) {
  OtherWindow first(x, "first"), second(x, "second");
  ASSERT_TRUE(first.id() && second.id());
  set_active_window(x, *first.id());
  const unsigned long bar = show_bar();
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"prepareWindow","params":{}})");

  run_tool(x, {"xdotool", "windowfocus", std::to_string(*second.id())});
  EXPECT_EQ(link->read_line(), R"({"id":10,"method":"boxClosed","params":{}})");
  EXPECT_FALSE(wait_until([&] { return focused_window(x) != second.id(); }, 800ms));
  EXPECT_FALSE(window_viewable(x, bar));
  expect_quiet();
}

TEST_F(TrayBarTest, KeysOpenTheBarOncePerPressAndNeverOnRelease) {
  run_tool(x, {"xdotool", "keyup", "ctrl+super+b"});
  expect_quiet();
  EXPECT_FALSE(wait_for_bar(x, 300ms));
  // Held for a while: however the server repeats it, one press.
  run_tool(x, {"xdotool", "keydown", "ctrl+super+b", "sleep", "1.5", "keyup", "ctrl+super+b"});
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"prepareWindow","params":{}})");
  expect_quiet();
  EXPECT_TRUE(wait_for_bar(x));
}

// The real agent, its shell in tray mode on the test's bus.
class BarWithTheAgent : public ::testing::Test {
 protected:
  void start(std::vector<std::string> models = {}) {
    ASSERT_TRUE(watcher.ready());
    agent.emplace(ShellLaunch().on(x).with_bus(&bus), models);
    window = agent->window_client();
    ASSERT_TRUE(window);
  }
  // The shortcut state once the shell has reported (bounded).
  Json registered() {
    Json report;
    wait_until([&] {
      report = RealAgent::request(*window, next_id++, "shortcuts")["registered"];
      return !report.is_null();
    });
    return report;
  }
  std::optional<Json> surface() {
    auto line = window->read_until(R"("event":"surface")");
    if (!line) return std::nullopt;
    return Json::parse(*line)["data"];
  }
  unsigned long show_bar() { return show_bar_by_shortcut(x); }
  void click_microphone(unsigned long bar) { click_in_window(x, bar, 602, 30); }

  XServer x;
  SessionBus bus;
  FakeStatusNotifierWatcher watcher{bus.address()};
  std::optional<RealAgent> agent;
  std::unique_ptr<AgentConnection> window;
  int next_id = 2;
};

TEST_F(BarWithTheAgent, ATypedSearchAndAMissingVoiceModelReachTheWindow) {
  start();
  EXPECT_EQ(registered(), kRegistered);
  unsigned long bar = show_bar();
  run_tool(x, {"xdotool", "type", "--delay", "50", "beach"});
  press(x, "Return");
  EXPECT_EQ(surface(), (Json{{"query", "beach"}}));
  EXPECT_TRUE(wait_until([&] { return !window_viewable(x, bar); }));

  bar = show_bar();
  click_microphone(bar);
  EXPECT_EQ(surface(), (Json{{"offerVoice", true}}));
  EXPECT_TRUE(wait_until([&] { return !window_viewable(x, bar); }));
}

TEST_F(BarWithTheAgent, WithoutAVoiceHelperTheBarSaysSoForFourSeconds) {
  std::vector<std::string> voice_model;
  for (const auto& file : scan::model_group("voice")->files) voice_model.emplace_back(file.name);
  start(voice_model);
  EXPECT_EQ(registered(), kRegistered);
  const unsigned long bar = show_bar();
  // The message lasts 4 s; the film keeps it for tesseract however long
  // reading takes.
  WindowFilm film(x, bar);
  click_microphone(bar);
  bool said = false, back = false;
  std::string seen;
  for (std::size_t i = 0; !back; ++i) {
    auto frame = film.frame(i);
    if (!frame) break;
    const std::string text = words_text(read_capture(x, *frame));
    seen += text + " | ";
    if (!said) said = text.find("Voice search is missing from this installation") != std::string::npos;
    else back = text.find("Search your photos") != std::string::npos;
  }
  EXPECT_TRUE(said) << seen;
  EXPECT_TRUE(back) << seen;
  EXPECT_TRUE(window_viewable(x, bar));
}

TEST_F(BarWithTheAgent, KeysAnotherProgramHoldsAreReportedTaken) {
  HeldKeys held(x, kXControl | kXMod4, "b");
  start();
  EXPECT_EQ(registered(), (Json{{"portal", false}, {"search", "taken"}, {"voice", nullptr}}));
  RealAgent::request(*window, next_id++, "quit");
  ProcessOutput ended = agent->finish();
  EXPECT_NE(ended.err.find("morvel-shell: control+super+KeyB could not be registered: another program holds these keys\n"),
            std::string::npos)
      << ended.err;
}

TEST_F(BarWithTheAgent, AShortcutRefusedWithCapsLockLeavesNoHalfGrab) {
  constexpr unsigned kXLock = 1u << 1;
  std::optional<HeldKeys> held(std::in_place, x, kXControl | kXMod4 | kXLock, "b");
  start();
  EXPECT_EQ(registered(), (Json{{"portal", false}, {"search", "taken"}, {"voice", nullptr}}));
  // The plain variant the shell took before the CapsLock one was refused is
  // let go again.
  held.reset();
  EXPECT_TRUE(keys_free(x, kXControl | kXMod4, "b"));
}

TEST_F(BarWithTheAgent, PausedShortcutsDoNothingUntilResumed) {
  start();
  EXPECT_EQ(registered(), kRegistered);
  RealAgent::request(*window, next_id++, "pauseShortcuts", {{"paused", true}});
  // The shell lets the keys go: the test's own client can take them.
  ASSERT_TRUE(wait_until([&] { return keys_free(x, kXControl | kXMod4, "b"); }));
  press(x, "ctrl+super+b");
  EXPECT_FALSE(wait_for_bar(x, 1500ms)) << "a paused shortcut showed the bar";

  RealAgent::request(*window, next_id++, "pauseShortcuts", {{"paused", false}});
  // The shell takes the keys back and says so: a new report reaches every client.
  auto report = window->read_until(R"("event":"shortcuts")");
  ASSERT_TRUE(report);
  EXPECT_EQ(Json::parse(*report)["data"]["registered"], kRegistered);
  EXPECT_TRUE(show_bar());
}

}  // namespace
}  // namespace morvel::shell::testing
