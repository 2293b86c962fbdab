// The search panel's operations and voice search from it, against a
// recording panel and the agent's end of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/panel.h"
#include "shell/testing/shell_fixture.h"
#include "shell/voice_search.h"

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

// Each helper runs one user action on the main thread through on_main. `type()` writes the field
// directly, without calling into the shell.
class PanelTest : public ShellFixture {
 protected:
  void show(bool voice = false) {
    on_main([&](ShellState& s) { show_search_panel(s, voice); });
  }
  void type(std::string text) { panel->field = std::move(text); }
  void enter() {
    on_main([&](ShellState& s) { submit_panel_text(s, panel->field); });
  }
  // Passes whether the field is empty, which in window mode decides between clearing the text and
  // hiding the window.
  void esc() {
    on_main([&](ShellState& s) { cancel_panel(s, panel->field.empty()); });
  }
  void focus_lost() {
    on_main([](ShellState& s) { on_panel_focus_lost(s); });
  }
  void microphone() {
    on_main([](ShellState& s) { toggle_voice_search(s); });
  }
  // The methods the shell sent since the last look, with their params.
  std::vector<std::string> sent() {
    // Request ids are left out, so expected lines do not depend on how many requests came before;
    // empty params dump as {}.
    std::vector<std::string> out;
    for (const auto& line : peer.lines()) {
      auto j = Json::parse(line);
      out.push_back(j["method"].get<std::string>() + " " + j["params"].dump());
    }
    return out;
  }
};

// The expected alphas fit 0.45 + 0.55 × level, with the level held to 0..1 and a non-number read
// as 0. For example, 0.5 gives 0.45 + 0.275 = 0.725, 1.7 gives 1.0 and −0.5 gives 0.45. The tint
// is already 0.45 before any level arrives.
TEST_F(PanelTest, TheListeningTintFollowsTheLevel) {
  fill();
  show();
  microphone();
  ASSERT_EQ(sent(), (std::vector<std::string>{R"(voiceStart {"from":"box"})"}));
  EXPECT_EQ(panel->tint, 0.45);
  const std::vector<std::pair<const char*, double>> cases = {
      {"0", 0.45}, {"1", 1.0}, {"1.7", 1.0}, {"-0.5", 0.45}, {"0.5", 0.725}, {"\"x\"", 0.45}};
  for (const auto& [level, alpha] : cases) {
    event("voice", (std::string(R"({"state":"listening","from":"box","level":)") + level + "}").c_str());
    // Asserted first so the dereference below never runs on an empty optional.
    ASSERT_TRUE(panel->tint) << level;
    EXPECT_DOUBLE_EQ(*panel->tint, alpha) << level;
    EXPECT_EQ(panel->placeholder, "Listening");
  }
}

// Outer whitespace is cut and inner runs are kept. Text that is all whitespace, including the
// ideographic space U+3000, or empty text sends openWindow with no query key.
TEST_F(PanelTest, EnterSendsTheTrimmedTextAndPutsTheBarAwayWithoutBoxClosed) {
  fill();
  struct Case {
    const char* text;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"  beach  photos ", R"(openWindow {"query":"beach  photos"})"},
      {" \t\xE3\x80\x80 ", R"(openWindow {})"},  // spaces, a tab and U+3000
      {"", R"(openWindow {})"},
  };
  for (const auto& c : cases) {
    show();
    type(c.text);
    enter();
    EXPECT_EQ(sent(), std::vector<std::string>{c.sent}) << c.text;
    EXPECT_FALSE(panel->shown);
    focus_lost();  // losing the focus once hidden sends nothing
    EXPECT_TRUE(sent().empty());
  }
}

// The window remembered is the one active when the bar first appears. Esc sends boxClosed and
// hands the focus back to it once, while a focus loss sends boxClosed but activates nothing.
TEST_F(PanelTest, EscGivesTheFocusBackAndFocusLossDoesNot) {
  fill();
  panel->active = 0x400007;
  show();
  panel->active = std::nullopt;  // the bar's own showing does not change what is remembered
  show();
  esc();
  EXPECT_EQ(sent(), std::vector<std::string>{"boxClosed {}"});
  EXPECT_EQ(panel->activated, std::vector<WindowHandle>{0x400007});
  esc();  // already hidden: nothing more
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(panel->activated.size(), 1u);

  // A second showing reads the new active window. Two focus losses still give a single boxClosed,
  // and `activated` keeps only the Esc entry.
  panel->active = 0x500001;
  show();
  focus_lost();
  focus_lost();
  EXPECT_EQ(sent(), std::vector<std::string>{"boxClosed {}"});
  EXPECT_EQ(panel->activated.size(), 1u);
}

// The x values center the 640-pixel bar in the chosen monitor's work area: (1000 − 640) / 2 = 180
// on the first, and 1000 + (1280 − 640) / 2 = 1320 on the second.
TEST_F(PanelTest, TheBarGoesToTheMonitorUnderThePointer) {
  fill();
  panel->width = 640;
  panel->height = 60;
  panel->screens = {{{0, 0, 1000, 700}, {0, 0, 1000, 700}}, {{1000, 0, 1280, 800}, {1000, 0, 1280, 800}}};
  panel->pointer_at = ScreenPoint{1000, 10};  // the shared edge: the first monitor
  show();
  EXPECT_EQ(std::pair(panel->x, panel->y), std::pair(180, 166));
  panel->pointer_at = ScreenPoint{1500, 10};
  type("half typed");
  show();  // shown again while visible: cleared and placed again
  EXPECT_EQ(std::pair(panel->x, panel->y), std::pair(1320, 194));
  EXPECT_TRUE(panel->field.empty());
}

// A message replaces the placeholder for exactly four seconds: at 3999 ms it still shows, and one
// more millisecond brings the placeholder back.
TEST_F(PanelTest, AMessageReturnsToThePlaceholderAfterFourSecondsUnlessReplaced) {
  fill();
  show();
  on_main([](ShellState& s) { show_panel_message(s, "No microphone found"); });
  EXPECT_EQ(panel->placeholder, "No microphone found");
  timers->advance(3999ms);
  EXPECT_EQ(panel->placeholder, "No microphone found");
  timers->advance(1ms);
  EXPECT_EQ(panel->placeholder, "Search your photos");

  // This message is replaced after 2 s by the listening look. When the message's four seconds run
  // out, its older timer must not put the placeholder back over Listening.
  on_main([](ShellState& s) { show_panel_message(s, "Couldn't open the microphone"); });
  timers->advance(2s);
  on_main([](ShellState& s) { set_panel_voice_look(s, VoiceLook::Listening, 0.2); });
  timers->advance(2s);
  EXPECT_EQ(panel->placeholder, "Listening");
}

// In window mode Esc first clears a field with text and hides the window only when the field is
// empty.
TEST_F(PanelTest, WindowModeEscClearsTextThenHides) {
  fill(/*window_mode=*/true);
  show();
  ASSERT_TRUE(panel->shown);
  type("beach");
  esc();
  EXPECT_TRUE(panel->shown);
  EXPECT_TRUE(panel->field.empty());
  esc();
  EXPECT_FALSE(panel->shown);
  // Enter keeps the window and clears the field; nothing but the search goes.
  show();
  type("dogs");
  enter();
  EXPECT_TRUE(panel->shown);
  EXPECT_TRUE(panel->field.empty());
  focus_lost();
  EXPECT_EQ(sent(), std::vector<std::string>{R"(openWindow {"query":"dogs"})"});
  // A shortcut brings a visible window forward without moving or clearing it.
  type("cats");
  // Moved by hand so that any placement on showing would show up as a changed x.
  panel->x = 5;
  show();
  EXPECT_EQ(panel->field, "cats");
  EXPECT_EQ(panel->x, 5);
}

// The second press, before voiceStart is answered, sends voiceStop at once. The box search and its
// Listening look last until the agent's done, which also hides the bar.
TEST_F(PanelTest, TheMicrophoneStartsThenStopsAVoiceSearch) {
  fill();
  show();
  microphone();
  EXPECT_TRUE(box_voice());
  EXPECT_EQ(panel->placeholder, "Listening");
  microphone();
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(voiceStart {"from":"box"})", "voiceStop {}"}));
  EXPECT_TRUE(box_voice());
  // voiceStart was the first request, so its reply id is 1; a late started:true after the stop
  // changes nothing.
  answer(1, R"({"started":true})");
  EXPECT_EQ(panel->placeholder, "Listening");
  event("voice", R"({"state":"transcribing","from":"box"})");
  EXPECT_EQ(panel->placeholder, "Working out what you said");
  EXPECT_EQ(panel->tint, std::nullopt);
  event("voice", R"({"state":"done","from":"box","text":"dogs"})");
  EXPECT_FALSE(box_voice());
  EXPECT_FALSE(panel->shown);
  EXPECT_EQ(panel->placeholder, "Search your photos");
  EXPECT_TRUE(sent().empty());  // the agent takes the words to the window itself
}

// A start refused for a missing model hides the bar and asks for the window with offerVoice
// instead of showing a message; five seconds later the placeholder is still plain.
TEST_F(PanelTest, AMissingModelAsksTheWindowToOfferIt) {
  fill();
  show();
  microphone();
  answer(1, R"({"started":false,"reason":"model","bytes":42})");
  EXPECT_FALSE(panel->shown);
  EXPECT_FALSE(box_voice());
  EXPECT_EQ(panel->placeholder, "Search your photos");
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(voiceStart {"from":"box"})", R"(openWindow {"offerVoice":true})"}));
  timers->advance(5s);
  EXPECT_EQ(panel->placeholder, "Search your photos");
}

// In window mode the same refusal leaves the window, its half-typed field and the placeholder as
// they were.
TEST_F(PanelTest, AMissingModelKeepsTheWindowAndItsField) {
  fill(/*window_mode=*/true);
  show();
  microphone();
  type("half");
  answer(1, R"({"started":false,"reason":"model","bytes":42})");
  EXPECT_TRUE(panel->shown);
  EXPECT_EQ(panel->field, "half");
  EXPECT_EQ(panel->placeholder, "Search your photos");
  auto lines = sent();
  EXPECT_EQ(lines.back(), R"(openWindow {"offerVoice":true})");
}

// Every other refusal or failure keeps the panel shown with a message for four seconds and no
// tint. A missing model reported as a failed event reads as an unexpected stop.
TEST_F(PanelTest, RefusalsAndFailuresShowTheirTextForFourSeconds) {
  fill();
  struct Case {
    const char* name;
    std::optional<ReplyOutcome> reply;  // the answer to voiceStart, or none
    const char* event;                  // then a voice event, or none
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no reason", ReplyOutcome{std::nullopt, Json::parse(R"({"started":false})")}, nullptr,
       "Voice search stopped unexpectedly"},
      {"error reply", ReplyOutcome{"the voice helper has no stdin", nullptr}, nullptr,
       "Voice search stopped unexpectedly"},
      {"running", ReplyOutcome{std::nullopt, Json::parse(R"({"started":false,"reason":"running"})")}, nullptr,
       "Voice search stopped unexpectedly"},
      {"helper", ReplyOutcome{std::nullopt, Json::parse(R"({"started":false,"reason":"helper"})")}, nullptr,
       "Voice search is missing from this installation"},
      {"failed no-microphone", std::nullopt, R"({"state":"failed","reason":"no-microphone"})", "No microphone found"},
      {"failed model", std::nullopt, R"({"state":"failed","reason":"model"})", "Voice search stopped unexpectedly"},
      {"failed no-speech", std::nullopt, R"({"state":"failed","reason":"no-speech"})",
       "Didn't catch that. Try again."},
      {"failed microphone", std::nullopt, R"({"state":"failed","reason":"microphone"})",
       "Couldn't open the microphone"},
      {"failed crashed", std::nullopt, R"({"state":"failed","reason":"crashed"})",
       "Voice search stopped unexpectedly"},
      {"failed without reason", std::nullopt, R"({"state":"failed"})", "Voice search stopped unexpectedly"},
  };
  // Each round sends only voiceStart, so its reply id counts up from 1 with the rounds.
  uint64_t next_id = 1;
  for (const auto& c : cases) {
    show();
    microphone();
    const uint64_t id = next_id++;
    if (c.reply) answer(id, *c.reply);
    if (c.event) event("voice", c.event);
    EXPECT_EQ(panel->placeholder, c.text) << c.name;
    EXPECT_EQ(panel->tint, std::nullopt) << c.name;
    EXPECT_FALSE(box_voice()) << c.name;
    EXPECT_TRUE(panel->shown) << c.name;
    timers->advance(4s);
    EXPECT_EQ(panel->placeholder, "Search your photos") << c.name;
    // Drops this round's lines so the next round's check starts empty.
    peer.lines();
    // Rounds with no reply leave their start waiting; taking its handler keeps it out of later
    // rounds.
    if (!c.reply) peer.link->take_handler(id);  // the unanswered start
  }
}

// Events from the wake search, or naming no source, leave the panel alone; that includes done and
// failed.
TEST_F(PanelTest, VoiceEventsOfOtherSearchesChangeNothing) {
  fill();
  show();
  for (const char* data : {R"({"state":"listening","level":1,"from":"wake"})", R"({"state":"transcribing"})",
                           R"({"state":"done","text":"x"})", R"({"state":"failed","reason":"helper"})"}) {
    event("voice", data);
    EXPECT_EQ(panel->placeholder, "Search your photos") << data;
    EXPECT_EQ(panel->tint, std::nullopt);
    EXPECT_TRUE(panel->shown);
  }
}

// Esc during a panel search sends voiceCancel before boxClosed. The agent's cancelled and a later
// focus loss send nothing more, and a focus loss cancels the same way.
TEST_F(PanelTest, ClosingDuringAPanelSearchCancelsItOnce) {
  fill();
  show();
  microphone();
  esc();
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(voiceStart {"from":"box"})", "voiceCancel {}", "boxClosed {}"}));
  event("voice", R"({"state":"cancelled","from":"box"})");
  focus_lost();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(box_voice());

  show();
  microphone();
  focus_lost();
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(voiceStart {"from":"box"})", "voiceCancel {}", "boxClosed {}"}));
}

// However a panel search ends by cancel, its look goes with it: the panel
// shown again reads "Search your photos" with a plain microphone, and the
// agent's "cancelled" that follows changes nothing.
struct CancelCase {
  const char* name;
  bool window_mode;
  const char* typed;  // in the field when the search is cancelled
  bool by_focus_loss;  // else by Esc
};

class CancelledSearchTest : public PanelTest, public ::testing::WithParamInterface<CancelCase> {};

// Text is typed after the search starts, so a window-mode Esc with text clears the field rather
// than hiding, yet the search is still cancelled exactly once.
TEST_P(CancelledSearchTest, LeavesNoListeningLook) {
  const CancelCase& c = GetParam();
  fill(c.window_mode);
  show();
  microphone();
  event("voice", R"({"state":"listening","from":"box","level":0.5})");
  ASSERT_EQ(panel->placeholder, "Listening");
  type(c.typed);
  if (c.by_focus_loss) focus_lost();
  else esc();
  EXPECT_EQ(panel->placeholder, "Search your photos");
  EXPECT_EQ(panel->tint, std::nullopt);
  EXPECT_FALSE(box_voice());
  auto requests = sent();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "voiceCancel {}"), 1);

  // The late cancelled event and a new showing must not bring the Listening look back.
  event("voice", R"({"state":"cancelled","from":"box"})");
  show();
  EXPECT_EQ(panel->placeholder, "Search your photos");
  EXPECT_EQ(panel->tint, std::nullopt);
}

// Instances are named after the name field, so those names must stay valid gtest names made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ways, CancelledSearchTest,
    ::testing::Values(CancelCase{"window_esc_on_an_empty_field", true, "", false},
                      CancelCase{"window_esc_with_text", true, "dogs", false},
                      CancelCase{"bar_esc", false, "", false},
                      CancelCase{"bar_focus_lost", false, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvel::shell
