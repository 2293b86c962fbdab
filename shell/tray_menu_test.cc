// What the tray and the window show for a state: icon, tooltip, menu rows,
// label and buttons, and where the panel goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/panel.h"
#include "shell/tray_menu.h"

namespace morvel::shell {
namespace {

// "Title [command]" for an item, with " (off)" when disabled; "--" for a
// separator; a state line has no command.
std::vector<std::string> rows_text(const std::vector<MenuRow>& rows) {
  // A separator is handled first, so its empty title and command never turn into a text row.
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.separator) {
      out.push_back("--");
      continue;
    }
    std::string t = r.title;
    // State lines have no command, so they read as just the title and " (off)", e.g. "No photos
    // yet (off)". An item reads "Pause indexing [pause] (off)".
    if (!r.command.empty()) t += " [" + r.command + "]";
    if (!r.enabled) t += " (off)";
    out.push_back(t);
  }
  return out;
}

// The menu and icon read only listening_for, through wake_listening_on. update_listening_for is
// what makes a state set up here count as listening.
void listening(ShellState& s, std::vector<std::string> phrases = {"hey morvel"}) {
  s.listening = "listening";
  s.phrases = std::move(phrases);
  update_listening_for(s);
}

// One row of the table: a name for failure messages, a setup applied to a fresh ShellState, and
// the expected icon and menu text.
struct TrayCase {
  const char* name;
  std::function<void(ShellState&)> setup;
  TrayIconKind icon;
  std::vector<std::string> menu;
};

TEST(TrayMenu, StatesGiveIconAndMenu) {
  // Every menu ends with a separator and the quit item; with_tail appends these to each expected
  // head.
  const std::vector<std::string> tail = {"--", "Quit Morvel [quit]"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The first case shows that a default ShellState reads as complete, not paused and not
  // listening: its pause row is disabled, and that needs a complete index.
  const std::vector<TrayCase> cases = {
      {"idle, nothing to do", [](ShellState&) {}, TrayIconKind::Idle,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)"})},
      {"listening with the microphone muted",
       [](ShellState& s) {
         // The muted microphone raises Attention only because listening is on. The unmute row sits
         // between the microphone line and the listen command.
         listening(s);
         s.sound = SoundState::Muted;
       },
       TrayIconKind::Attention,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Listening for Hey Morvel (off)", "Microphone is muted (off)", "Unmute microphone [unmute]",
                  "Stop listening [listen]"})},
      {"listening with no microphone",
       [](ShellState& s) {
         // An absent microphone also raises Attention, but adds no action row.
         listening(s);
         s.sound = SoundState::Absent;
       },
       TrayIconKind::Attention,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Listening for Hey Morvel (off)", "No microphone connected (off)", "Stop listening [listen]"})},
      {"listening, sound unknown", [](ShellState& s) { listening(s); }, TrayIconKind::Listening,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Listening for Hey Morvel (off)", "Stop listening [listen]"})},
      {"indexing paused, not complete",
       [](ShellState& s) {
         // Paused and incomplete gives the Idle icon, the "Indexing paused" line and the "Resume"
         // title on the same "pause" command.
         s.total = 10;
         s.complete = false;
         s.paused = true;
       },
       TrayIconKind::Idle,
       with_tail({"Open Morvel [open]", "--", "Indexing paused (off)", "Resume indexing [pause]", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)"})},
      {"indexing under way, voice ready",
       [](ShellState& s) {
         // Incomplete and not paused gives Busy. voice_ready enables the listen command even
         // though nothing is listening.
         s.total = 10;
         s.indexed = 4;
         s.complete = false;
         s.voice_ready = true;
       },
       TrayIconKind::Busy,
       with_tail({"Open Morvel [open]", "--", "Indexing 4 of 10 (off)", "Pause indexing [pause]", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen]"})},
      {"complete, freeing space",
       [](ShellState& s) {
         // complete stays true from the default, yet freeing keeps Pause enabled and the icon
         // Busy. The sizes are left at zero, so the line reads "0 MB of 0 MB".
         s.total = 2;
         s.cleanup.kind = CleanupView::Kind::Freeing;
       },
       TrayIconKind::Busy,
       with_tail({"Open Morvel [open]", "--", "Freeing up space, 0 MB of 0 MB (off)", "Pause indexing [pause]", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)"})},
      {"freeing while paused",
       [](ShellState& s) {
         // Paused outranks freeing in both the icon (Idle) and the progress line.
         s.paused = true;
         s.cleanup.kind = CleanupView::Kind::Freeing;
       },
       TrayIconKind::Idle,
       with_tail({"Open Morvel [open]", "--", "Indexing paused (off)", "Resume indexing [pause]", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)"})},
      {"compacting while paused",
       [](ShellState& s) {
         // Compacting stays Busy while paused, and its line takes the place of "Indexing paused".
         s.paused = true;
         s.cleanup.kind = CleanupView::Kind::Compacting;
       },
       TrayIconKind::Busy,
       with_tail({"Open Morvel [open]", "--", "Compacting your library (off)", "Resume indexing [pause]", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)"})},
      {"signed out elsewhere and a computer waiting",
       [](ShellState& s) {
         // Either state alone raises Attention. Each adds its own block after a separator,
         // signed-out first.
         s.signed_out_elsewhere = true;
         s.sync_pending_name = "Study Mac";
       },
       TrayIconKind::Attention,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Not listening (off)", "Listen for the wake phrase [listen] (off)", "--",
                  "Signed out of Morvel on this computer (off)", "Sign in [signin]", "--",
                  "Study Mac wants to sync with this account (off)", "Review in Settings [signin]"})},
      {"a muted microphone alone raises nothing",
       [](ShellState& s) { s.sound = SoundState::Muted; },
       TrayIconKind::Idle,
       with_tail({"Open Morvel [open]", "--", "No photos yet (off)", "Pause indexing [pause] (off)", "--",
                  "Not listening (off)", "Microphone is muted (off)", "Unmute microphone [unmute]",
                  "Listen for the wake phrase [listen] (off)"})},
  };
  // Each case gets a fresh ShellState, so no setup carries over into the next case.
  for (const auto& c : cases) {
    ShellState s;
    c.setup(s);
    EXPECT_EQ(choose_tray_icon(s), c.icon) << c.name;
    EXPECT_EQ(rows_text(build_tray_menu(s)), c.menu) << c.name;
  }
}

TEST(TrayMenu, TooltipLines) {
  ShellState s;
  EXPECT_EQ(tray_tooltip(s), "Morvel\nNo photos yet\nNot listening");
  // Ready adds no line, just like the default sound state.
  s.sound = SoundState::Ready;
  EXPECT_EQ(tray_tooltip(s), "Morvel\nNo photos yet\nNot listening");
  // The microphone line comes before the sign-out and sync lines.
  s.sound = SoundState::Absent;
  s.signed_out_elsewhere = true;
  s.sync_pending_name = "Den";
  EXPECT_EQ(tray_tooltip(s),
            "Morvel\nNo photos yet\nNot listening\nNo microphone connected\nSigned out of Morvel on this "
            "computer\nDen wants to sync with this account");
}

// Each ButtonLook is a title and an enabled flag. The pause and listen buttons follow the same
// rules as the menu rows.
TEST(WindowControls, LabelAndButtonsFollowTheState) {
  ShellState s;
  // The two lines match the tooltip's body without the "Morvel" heading.
  EXPECT_EQ(window_label(s), "No photos yet\nNot listening");
  EXPECT_EQ(window_buttons(s), (std::vector<ButtonLook>{{"Pause indexing", false},
                                                         {"Start listening", false},
                                                         {"Open Morvel", true},
                                                         {"Quit Morvel", true}}));
  // Listening, muted and paused: the label joins the listening and microphone lines with ". ".
  // Resume is enabled because indexing is paused, and Stop because listening is on.
  listening(s);
  s.sound = SoundState::Muted;
  s.paused = true;
  EXPECT_EQ(window_label(s), "Indexing paused\nListening for Hey Morvel. Microphone is muted");
  EXPECT_EQ(window_buttons(s), (std::vector<ButtonLook>{{"Resume indexing", true},
                                                         {"Stop listening", true},
                                                         {"Open Morvel", true},
                                                         {"Quit Morvel", true}}));
  s.sound = SoundState::Absent;
  EXPECT_EQ(window_label(s), "Indexing paused\nListening for Hey Morvel. No microphone connected");
  // Tags 0 to 3 map to the four buttons' commands. Tag 4 and tag -1 (the loop's tag 5) both give
  // an empty command.
  const std::vector<std::string_view> commands = {"pause", "listen", "open", "quit", "", ""};
  for (int tag = 0; tag < 6; ++tag) EXPECT_EQ(window_button_command(tag == 5 ? -1 : tag), commands[tag]);
}

TEST(WindowControls, MicrophoneButtonFollowsTheSound) {
  // Ready and Unknown look the same. Muted sets both flags, while Absent sets only the first.
  EXPECT_EQ(mic_look(SoundState::Ready), (MicLook{false, "Search by voice", false}));
  EXPECT_EQ(mic_look(SoundState::Unknown), (MicLook{false, "Search by voice", false}));
  EXPECT_EQ(mic_look(SoundState::Muted), (MicLook{true, "Search by voice. Microphone is muted.", true}));
  EXPECT_EQ(mic_look(SoundState::Absent), (MicLook{true, "Search by voice. No microphone connected.", false}));
}

// The panel is centred across the monitor; its vertical centre sits 28% down the second rectangle.
TEST(PanelPlacement, CentredAcrossAtTwentyEightPercentOfTheMonitorUnderThePointer) {
  const std::vector<Monitor> one = {{{0, 0, 1280, 800}, {0, 0, 1280, 800}}};
  // x = (1280 − 640) / 2 = 320; y = 0.28 × 800 − 136 / 2 = 224 − 68 = 156.
  EXPECT_EQ(place_panel(one, 0, ScreenPoint{10, 10}, 640, 136), (std::pair{320, 156}));
  // A shorter panel moves down: 224 − 60 / 2 = 194.
  EXPECT_EQ(place_panel(one, 0, ScreenPoint{10, 10}, 640, 60), (std::pair{320, 194}));
  // Two side by side; the pointer on their shared edge picks the first.
  const std::vector<Monitor> two = {{{0, 0, 1000, 700}, {0, 30, 1000, 670}},
                                    {{1000, 0, 1001, 900}, {1000, 0, 1001, 900}}};
  // y = 30 + 0.28 × 670 − 30 = 187.6.
  EXPECT_EQ(place_panel(two, 1, ScreenPoint{1000, 300}, 640, 60), (std::pair{180, 188}));
  // x = 1000 + 361 / 2 = 1180.5 rounds away from zero; y = 0.28 × 900 − 30 = 222.
  EXPECT_EQ(place_panel(two, 0, ScreenPoint{1500, 300}, 640, 60), (std::pair{1181, 222}));
  // Off every monitor: the primary one; without one, the first.
  EXPECT_EQ(place_panel(two, 1, ScreenPoint{-5, -5}, 640, 60), (std::pair{1181, 222}));
  // With no primary and no pointer, the first monitor is used, giving the same answer as the
  // shared-edge case.
  EXPECT_EQ(place_panel(two, std::nullopt, std::nullopt, 640, 60), (std::pair{180, 188}));
  // With no monitors there is no placement, even with a pointer.
  EXPECT_EQ(place_panel({}, std::nullopt, ScreenPoint{1, 1}, 640, 60), std::nullopt);
}

}  // namespace
}  // namespace morvel::shell
