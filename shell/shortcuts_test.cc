// The global shortcuts' logic: what is registered and reported for each
// pair of texts, pausing and resuming, and what a press does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shortcuts.h"
#include "shell/testing/shell_fixture.h"

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

// The starting pair for most tests; both texts register with the fake registrar.
constexpr const char* kDefaults = R"({"search":"control+super+KeyB","voice":"super+shift+Space"})";

// `press()` reports through `on_shortcut_event` with the fake's id for the text, then drains the
// queue so the posted main-thread task has run before the test looks.
class ShortcutsTest : public ShellFixture {
 protected:
  void shortcuts(const char* data) { event("shortcuts", data); }
  void paused(const char* data) { event("shortcutsPaused", data); }
  // Keeps only the shortcutsRegistered params and drops other requests such as prepareWindow.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& line : peer.lines()) {
      auto j = Json::parse(line);
      if (j["method"] == "shortcutsRegistered") out.push_back(j["params"].dump());
    }
    return out;
  }
  void press(const std::string& text, bool pressed = true) {
    on_shortcut_event(*ids, queue.port(), &slot, registrar->id_of(text), pressed);
    queue.drain();
  }
};

// The cases share one state and run in order, so each pair is compared with the one applied before
// it. The repeated defaults report nothing, and the three malformed events are ignored without
// touching the keys.
TEST_F(ShortcutsTest, PairsAreRegisteredAndReported) {
  fill();
  struct Case {
    const char* name;
    const char* data;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"the defaults", kDefaults, {R"({"portal":false,"search":null,"voice":null})"}},
      {"the same pair again", kDefaults, {}},
      {"equal texts", R"({"search":"ctrl+KeyK","voice":"ctrl+KeyK"})",
       {R"({"portal":false,"search":null,"voice":"taken"})"}},
      {"an empty last piece", R"({"search":"control+super+KeyB","voice":"super+"})",
       {R"({"portal":false,"search":null,"voice":"unreadable"})"}},
      {"no voice text", R"({"search":"control+super+KeyB"})", {}},
      {"a number for search", R"({"search":5,"voice":"super+shift+Space"})", {}},
      {"not an object", R"(["control+super+KeyB","super+shift+Space"])", {}},
  };
  for (const auto& c : cases) {
    shortcuts(c.data);
    EXPECT_EQ(reports(), c.reports) << c.name;
  }
  // Only the two failures leave notes.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "morvel-shell: ctrl+KeyK could not be registered: the shell holds these keys already\n",
                       "morvel-shell: super+ is not a shortcut: it has an empty part\n"}));
  // The unreadable voice text does not stop the search keys.
  press("control+super+KeyB");
  EXPECT_TRUE(panel->shown);
}

// A repeat of the applied pair neither unregisters nor registers anything.
TEST_F(ShortcutsTest, TheSamePairTouchesNothing) {
  fill();
  shortcuts(kDefaults);
  registrar->calls.clear();
  shortcuts(kDefaults);
  EXPECT_TRUE(registrar->calls.empty());
}

// One held key fails on its own; voice still registers.
TEST_F(ShortcutsTest, KeysAnotherProgramHoldsAreTaken) {
  fill();
  registrar->held_elsewhere = {"control+super+KeyB"};
  shortcuts(kDefaults);
  EXPECT_EQ(reports(), std::vector<std::string>{R"({"portal":false,"search":"taken","voice":null})"});
  EXPECT_EQ(notes, std::vector<std::string>{
                       "morvel-shell: control+super+KeyB could not be registered: another program holds these keys\n"});
}

// A release and an unknown id do nothing. The first prepareWindow gets id 2 because
// shortcutsRegistered took id 1.
TEST_F(ShortcutsTest, APressShowsTheBarAndAReleaseDoesNothing) {
  fill();
  shortcuts(kDefaults);
  peer.lines();
  press("control+super+KeyB", false);
  press("control+alt+KeyX");  // not registered
  EXPECT_FALSE(panel->shown);
  EXPECT_TRUE(peer.lines().empty());
  press("control+super+KeyB");
  EXPECT_TRUE(panel->shown);
  EXPECT_EQ(peer.lines(), std::vector<std::string>{R"({"id":2,"method":"prepareWindow","params":{}})"});
  // The voice keys also start a voice search, and a second press stops it.
  press("super+shift+Space");
  press("super+shift+Space");
  // Each voice press sends voiceStart or voiceStop before prepareWindow, because the search
  // toggles before the window is asked for.
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{R"({"id":3,"method":"voiceStart","params":{"from":"box"}})",
                                                    R"({"id":4,"method":"prepareWindow","params":{}})",
                                                    R"({"id":5,"method":"voiceStop","params":{}})",
                                                    R"({"id":6,"method":"prepareWindow","params":{}})"}));
}

TEST_F(ShortcutsTest, WindowModeSendsNoPrepareWindow) {
  fill(/*window_mode=*/true);
  shortcuts(kDefaults);
  peer.lines();
  press("control+super+KeyB");
  EXPECT_TRUE(panel->shown);
  EXPECT_TRUE(peer.lines().empty());
}

// A pause ends either when its own 30 s timer fires with a current token or when a false arrives,
// whichever comes first.
TEST_F(ShortcutsTest, PausingLetsTheKeysGoForThirtySeconds) {
  fill();
  shortcuts(kDefaults);
  ASSERT_EQ(reports().size(), 1u);

  // Paused, then nothing: back after 30 s with a report.
  paused(R"({"paused":true})");
  EXPECT_TRUE(registrar->held.empty());
  // The pause emptied the ids table, so the press finds no entry and nothing is posted.
  press("control+super+KeyB");
  EXPECT_FALSE(panel->shown);
  timers->advance(29s);
  EXPECT_TRUE(registrar->held.empty());
  timers->advance(1s);
  EXPECT_EQ(registrar->held.size(), 2u);
  EXPECT_EQ(reports(), std::vector<std::string>{R"({"portal":false,"search":null,"voice":null})"});

  // Paused, then false after 10 s: back at once; the first timer finds nothing to do.
  paused(R"({"paused":true})");
  timers->advance(10s);
  paused(R"({"paused":false})");
  EXPECT_EQ(registrar->held.size(), 2u);
  EXPECT_EQ(reports().size(), 1u);
  registrar->calls.clear();
  // The first pause's timer comes due here, 30 s after it was set; its token is stale, so it does
  // nothing.
  timers->advance(20s);
  EXPECT_TRUE(registrar->calls.empty());
  EXPECT_TRUE(reports().empty());

  // False while registered: only the token moves.
  uint64_t token_before = 0, token_after = 0;
  slot.with([&](ShellState& s) { token_before = s.shortcut_pause_token; });
  paused(R"({"paused":false})");
  paused(R"({"paused":"yes"})");  // anything but true is false
  slot.with([&](ShellState& s) { token_after = s.shortcut_pause_token; });
  // Each event moves the token by one, even when nothing else changes.
  EXPECT_EQ(token_after, token_before + 2);
  EXPECT_TRUE(registrar->calls.empty());

  // A new pair while paused registers at once; the timer then finds keys held.
  paused(R"({"paused":true})");
  // The pause kept the last pair and this pair differs, so it registers at once, pause or not.
  shortcuts(R"({"search":"alt+KeyS","voice":"alt+KeyV"})");
  EXPECT_EQ(reports(), std::vector<std::string>{R"({"portal":false,"search":null,"voice":null})"});
  registrar->calls.clear();
  // The timer's resume finds keys registered and leaves them.
  timers->advance(30s);
  EXPECT_TRUE(registrar->calls.empty());
  EXPECT_TRUE(reports().empty());
  press("alt+KeyS");
  EXPECT_TRUE(panel->shown);
}

}  // namespace
}  // namespace morvel::shell
