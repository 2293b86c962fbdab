// The main thread's side: agent events, reply handlers, menu commands and
// the refresh of the tray and the window, against recording fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/testing/shell_fixture.h"

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

Json parse(const char* text) { return Json::parse(text); }

// Each case counts the tray refreshes one event costs. The eight names that handle_agent_event
// applies end in a refresh, even a models event that asks for nothing; shortcuts, shortcutsPaused
// and unknown names return before it.
TEST_F(ShellFixture, EventsThatChangeTheStateRefreshAndOthersDoNot) {
  fill();
  struct Case {
    const char* name;
    const char* data;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"progress", R"({"total":2})", true},          {"account", R"({"state":"signedIn"})", true},
      {"sync", R"({"pending":[]})", true},           {"cleanup", R"({"state":"idle"})", true},
      {"sound", R"({"state":"ready"})", true},       {"listening", R"({"on":false,"state":"off"})", true},
      {"models", R"({"state":"fetching"})", true},   {"voice", R"({"state":"listening"})", true},
      {"shortcuts", R"({"search":"a","voice":"b"})", false},
      {"shortcutsPaused", R"({"paused":true})", false},
      {"agent", R"({"pid":1})", false},              {"vault", R"({"thumbnailKey":"00"})", false},
      {"logNames", R"([])", false},                  {"surface", R"({})", false},
  };
  for (const auto& c : cases) {
    // Counting the difference around each event keeps refreshes from earlier cases out of the
    // count.
    const int before = tray->refreshes;
    event(c.name, c.data);
    EXPECT_EQ(tray->refreshes - before, c.refreshes ? 1 : 0) << c.name;
  }
  // Only the shortcuts were answered, with their registration.
  EXPECT_EQ(peer.lines(), std::vector<std::string>{
                              R"({"id":1,"method":"shortcutsRegistered","params":{"portal":false,"search":null,"voice":null}})"});
}

TEST_F(ShellFixture, EventsReachTheTooltipMenuAndIcon) {
  fill();
  event("progress", R"({"total":1500,"indexed":300,"complete":false,"paused":false})");
  EXPECT_EQ(tray->tooltip, "Morvel\nIndexing 300 of 1,500\nNot listening");
  // The kind stays Busy, so refresh_shell skips set_icon; only the tooltip and menu text move to
  // 301.
  event("progress", R"({"total":1500,"indexed":301,"complete":false,"paused":false})");
  event("listening", R"({"state":"listening"})");
  event("sound", R"({"state":"muted"})");
  event("listening", R"({"state":7})");  // not a text: off
  // One decode per change of kind, none for a repeat.
  EXPECT_EQ(tray->icons, (std::vector<TrayIconKind>{TrayIconKind::Busy, TrayIconKind::Listening,
                                                    TrayIconKind::Attention, TrayIconKind::Busy}));
  // After the muted sound event the icon becomes Attention, and the tooltip gains a line for the
  // microphone.
  EXPECT_EQ(tray->tooltip, "Morvel\nIndexing 301 of 1,500\nNot listening\nMicrophone is muted");
  EXPECT_EQ(tray->menu.at(2).title, "Indexing 301 of 1,500");
  EXPECT_EQ(panel->mic, (MicLook{true, "Search by voice. Microphone is muted.", true}));
}

// Events taken off the socket in a burst reach the main queue one after
// another; each is applied, and the surfaces are rebuilt once, showing where
// the burst left the state.
TEST_F(ShellFixture, ABurstOfEventsIsShownOnceAsItLeavesTheState) {
  fill();
  const int before = tray->refreshes;
  const PostToMain post = queue.port();
  // All 2000 events are posted before the queue runs. The first sets refresh_queued and queues one
  // refresh behind the other 1999, which then skip queuing. That refresh sees indexed 2000, and
  // 2000 is even, so paused is true: "Indexing paused" and "Resume indexing".
  for (int indexed = 1; indexed <= 2000; ++indexed) {
    Json data = {{"total", 2000}, {"indexed", indexed}, {"complete", false}, {"paused", indexed % 2 == 0}};
    post([this, data = std::move(data)] { slot.with([&](ShellState& s) { handle_agent_event(s, "progress", data); }); });
  }
  queue.drain();
  EXPECT_EQ(tray->refreshes - before, 1);
  EXPECT_EQ(tray->tooltip, "Morvel\nIndexing paused\nNot listening");
  EXPECT_EQ(tray->menu.at(3).title, "Resume indexing");
  // A later event is shown in its turn.
  event("progress", R"({"total":2000,"indexed":2000,"complete":true,"paused":false})");
  // The queued refresh cleared refresh_queued, so this event queues a refresh of its own.
  EXPECT_EQ(tray->refreshes - before, 2);
  EXPECT_EQ(tray->tooltip, "Morvel\n2,000 photos, up to date\nNot listening");
}

TEST_F(ShellFixture, FinishedVoiceOrWakeModelsAskForTheVoiceSettingsAgain) {
  fill();
  // speech is neither voice nor wake, and a fetching wake bundle is not done, so neither sends
  // anything. The finished wake and voice bundles each send voiceSettings, as ids 1 and 2.
  event("models", R"({"bundle":"speech","state":"done"})");
  event("models", R"({"bundle":"wake","state":"fetching"})");
  EXPECT_TRUE(peer.lines().empty());
  event("models", R"({"bundle":"wake","state":"done"})");
  event("models", R"({"bundle":"voice","state":"done"})");
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{R"({"id":1,"method":"voiceSettings","params":{}})",
                                                    R"({"id":2,"method":"voiceSettings","params":{}})"}));
  // apply_reply applies request 1's settings, and the listening event that follows puts the wake
  // phrase into the menu's sixth row.
  answer(1, ReplyOutcome{std::nullopt, parse(R"({"listen":true,"phrases":["hey morvel"]})")});
  event("listening", R"({"state":"listening"})");
  EXPECT_EQ(tray->menu.at(5).title, "Listening for Hey Morvel");
}

TEST_F(ShellFixture, CommandsSendTheirRequests) {
  fill();
  struct Case {
    const char* command;
    std::function<void(ShellState&)> setup;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"open", nullptr, {R"("method":"openWindow","params":{}})"}},
      {"pause", nullptr, {R"("method":"pause","params":{}})"}},
      {"pause", [](ShellState& s) { s.paused = true; }, {R"("method":"resume","params":{}})"}},
      {"listen", nullptr, {R"("method":"setVoiceSettings","params":{"listen":true}})"}},
      // Listening paused for a voice search still counts as listening.
      {"listen",
       [](ShellState& s) {
         s.listening = "paused";
         update_listening_for(s);
       },
       {R"("method":"setVoiceSettings","params":{"listen":false}})"}},
      {"unmute", nullptr, {R"("method":"unmuteMicrophone","params":{}})"}},
      {"signin", nullptr, {R"("method":"openWindow","params":{"view":"account"}})"}},
      {"quit", nullptr, {R"("method":"quit","params":{}})"}},
      {"", nullptr, {}},
      {"Open", nullptr, {}},
      {"explainBox", nullptr, {}},
  };
  // Each case starts from not paused and listening off, so its setup is the only state it adds.
  for (const auto& c : cases) {
    slot.with([&](ShellState& s) {
      s.paused = false;
      s.listening = "off";
      update_listening_for(s);
      if (c.setup) c.setup(s);
    });
    command(c.command);
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), c.sent.size()) << c.command;
    // Matching from the method on leaves out the request id, which grows from case to case.
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.sent[i]), std::string::npos) << c.command << ": " << lines[i];
  }
}

TEST_F(ShellFixture, PauseAndListenAskAgainWhateverTheReply) {
  fill();
  command("pause");
  // Both handlers ask again whatever the outcome. The error to pause (id 1) still sends status (id
  // 2), and the empty success to setVoiceSettings (id 3) still sends voiceSettings (id 4).
  answer(1, ReplyOutcome{"indexing could not be paused", nullptr});
  command("listen");
  answer(3, ReplyOutcome{std::nullopt, nullptr});
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{
                              R"({"id":1,"method":"pause","params":{}})",
                              R"({"id":2,"method":"status","params":{}})",
                              R"({"id":3,"method":"setVoiceSettings","params":{"listen":true}})",
                              R"({"id":4,"method":"voiceSettings","params":{}})",
                          }));
  // The status reply is applied; an error reply to voiceSettings changes nothing.
  answer(2, ReplyOutcome{std::nullopt, parse(R"({"paused":true,"total":3,"complete":false})")});
  const int refreshes = tray->refreshes;
  // apply_reply returns on an error before refresh_shell, so the count stays where the status
  // reply left it.
  answer(4, ReplyOutcome{"no", nullptr});
  EXPECT_EQ(tray->refreshes, refreshes);
  EXPECT_EQ(tray->menu.at(3), (MenuRow{"Resume indexing", "pause", true, false}));
}

TEST_F(ShellFixture, TheFreedLineGoesAfterAMinuteWithoutAnotherEvent) {
  fill();
  // Sets up the progress line (5 photos) that the tooltip returns to when the freed line ends.
  event("progress", R"({"total":5})");
  event("cleanup", R"({"state":"freed","freed":2500000000})");
  EXPECT_EQ(tray->tooltip, "Morvel\n2.5 GB freed\nNot listening");
  timers->advance(30s);
  event("cleanup", R"({"state":"freed","freed":2500000000})");  // a repeat neither restarts nor adds a timer
  // schedule_freed_refresh arms nothing when freed_refresh_due already holds the due time, so one
  // timer stays pending.
  EXPECT_EQ(timers->pending(), 1u);
  timers->advance(29s);
  EXPECT_EQ(tray->tooltip, "Morvel\n2.5 GB freed\nNot listening");
  // 30s, 29s and 1s make the minute. The timer clears freed_refresh_due and refreshes, and that
  // refresh arms no further timer.
  timers->advance(1s);
  EXPECT_EQ(tray->tooltip, "Morvel\n5 photos, up to date\nNot listening");
  EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ShellFixture, WindowModeRefreshesTheLabelAndButtons) {
  fill(/*window_mode=*/true);
  // refresh_shell sets the panel's label and buttons only in window mode. The first button follows
  // paused, and the second offers to start listening while listening is off.
  event("progress", R"({"total":3,"indexed":1,"complete":false,"paused":true})");
  EXPECT_EQ(panel->label, "Indexing paused\nNot listening");
  ASSERT_EQ(panel->buttons.size(), 4u);
  EXPECT_EQ(panel->buttons[0], (ButtonLook{"Resume indexing", true}));
  EXPECT_EQ(panel->buttons[1], (ButtonLook{"Start listening", false}));
}

TEST(ShellSlotTest, TasksDoNothingUntilTheStateIsFilled) {
  ShellSlot slot;
  bool ran = false;
  // with returns before enter while the slot is empty, so this task never runs.
  slot.with([&](ShellState&) { ran = true; });
  EXPECT_FALSE(ran);
  slot.fill(ShellState{});
  // fill points the state back at its slot, which home_of reports.
  slot.with([&](ShellState& s) { ran = home_of(s) == &slot; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace morvel::shell
