// The tray icon end to end: the built shell on its own Xvfb and session bus,
// a fake StatusNotifierWatcher in the test, read and clicked over D-Bus.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "shell/testing/scripted_tray.h"
#include "shell/tray_icons.h"

namespace morvel::shell::testing {
namespace {

namespace fs = std::filesystem;

// "label", "label (off)" or "--" per menu row.
std::vector<std::string> rows_of(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& row : menu) {
    if (!row.visible) continue;
    out.push_back(row.separator ? "--" : row.label + (row.enabled ? "" : " (off)"));
  }
  return out;
}

std::optional<int> row_id(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& row : menu)
    if (row.label == label) return row.id;
  return std::nullopt;
}

// Width, height, bit depth and colour type from a PNG file's header.
struct PngHeader {
  uint32_t width = 0, height = 0;
  int depth = 0, colour_type = -1;
};
std::optional<PngHeader> png_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[26] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  if (std::string(reinterpret_cast<char*>(b + 1), 3) != "PNG" || std::string(reinterpret_cast<char*>(b + 12), 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](int at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
  return PngHeader{be32(16), be32(20), b[24], b[25]};
}

class TrayTest : public ScriptedTrayShell {
 protected:
  // Starts the shell and finds its tray item.
  void start(std::optional<std::string> tray_switch = std::nullopt, std::string config_home = "") {
    start_tray_shell(std::move(tray_switch), std::move(config_home));
    if (HasFatalFailure()) return;
    auto registered = watcher.wait_item();
    ASSERT_TRUE(registered) << "the shell's tray item never registered";
    item.emplace(bus.address(), *registered);
  }
  ShellEnd stop() { return stop_tray_shell(); }

  bool menu_has(const std::string& row) {
    return wait_until([&] {
      auto rows = rows_of(item->menu());
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
  }

  std::optional<TrayItemClient> item;
};

TEST_F(TrayTest, ShowsTheStateBeforeAnyReply) {
  start();
  EXPECT_TRUE(wait_until([&] { return item->property("Title") == "Morvel\nNo photos yet\nNot listening"; }))
      << item->property("Title").value_or("(none)");
  EXPECT_EQ(rows_of(item->menu()), (std::vector<std::string>{"Open Morvel", "--", "No photos yet (off)",
                                                               "Pause indexing (off)", "--", "Not listening (off)",
                                                               "Listen for the wake phrase (off)", "--",
                                                               "Quit Morvel"}));
  // The picture is a 44 × 44 RGBA PNG in the shell's own folder.
  auto folder = item->property("IconThemePath");
  auto name = item->property("IconName");
  ASSERT_TRUE(folder && name);
  EXPECT_EQ(fs::path(*folder).parent_path(), fs::path(runtime_dir()));
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto header = png_header(fs::path(*folder) / (*name + ".png"));
  ASSERT_TRUE(header) << *folder << " " << *name;
  EXPECT_EQ(header->width, 44u);
  EXPECT_EQ(header->height, 44u);
  EXPECT_EQ(header->depth, 8);
  EXPECT_EQ(header->colour_type, 6);
  ShellEnd end = stop();
  EXPECT_EQ(end.err.find("no tray"), std::string::npos) << end.err;
}

TEST_F(TrayTest, PauseIndexingFromTheMenuAsksForTheStatusAgain) {
  start();
  link->send(R"({"id":2,"result":{"total":1500,"indexed":300,"complete":false,"paused":false}})");
  ASSERT_TRUE(menu_has("Pause indexing"));
  EXPECT_TRUE(wait_until([&] { return item->property("Title") == "Morvel\nIndexing 300 of 1,500\nNot listening"; }));
  auto id = row_id(item->menu(), "Pause indexing");
  ASSERT_TRUE(id);
  ASSERT_TRUE(item->click(*id));
  EXPECT_EQ(link->read_line(), R"({"id":8,"method":"pause","params":{}})");
  link->send(R"({"id":8,"result":null})");
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"status","params":{}})");
  link->send(R"({"id":9,"result":{"total":1500,"indexed":300,"complete":false,"paused":true}})");
  EXPECT_TRUE(menu_has("Resume indexing"));
  EXPECT_TRUE(menu_has("Indexing paused (off)"));
  stop();
}

// While indexing, every "progress" line brings a new menu; each one it
// replaces goes without a word from the toolkit (finish_shell fails the test
// on a warning or a critical).
TEST_F(TrayTest, MenusReplacedOnEveryEventGoCleanly) {
  start();
  for (int indexed = 1; indexed <= 6; ++indexed) {
    link->send(R"({"event":"progress","data":{"total":6,"indexed":)" + std::to_string(indexed) +
               R"(,"complete":false,"paused":false}})");
    ASSERT_TRUE(menu_has("Indexing " + std::to_string(indexed) + " of 6 (off)")) << indexed;
  }
  stop();
}

// The pictures take the panel's text colour as the desktop gives it, and
// keep their shapes; with nothing to go by they stay as drawn.
struct ColourCase {
  const char* name;
  const char* settings;                                // gtk-3.0/settings.ini
  const char* css;                                     // gtk-3.0/gtk.css, or none
  std::optional<std::array<uint16_t, 3>> tray_colour;  // what an XEmbed tray publishes
  std::optional<std::array<int, 3>> painted;           // none: the pictures as drawn
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class TrayColourTest : public TrayTest, public ::testing::WithParamInterface<ColourCase> {
 protected:
  // A picture's pixels through ImageMagick, 8-bit RGBA.
  std::string rgba_of(const std::string& png) {
    auto pixels = run_tool(x, {"convert", "png:" + png, "-depth", "8", "rgba:-"});
    EXPECT_TRUE(pixels && pixels->size() == 44u * 44 * 4) << png;
    return pixels.value_or("");
  }
};

TEST_P(TrayColourTest, PicturesTakeThePanelsColour) {
  const ColourCase& c = GetParam();
  const fs::path config = dir.path() / "config";
  fs::create_directories(config / "gtk-3.0");
  std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\n" << c.settings;
  if (c.css) std::ofstream(config / "gtk-3.0" / "gtk.css") << c.css;
  std::optional<XEmbedTray> xembed;
  if (c.tray_colour) xembed.emplace(x, c.tray_colour);
  start(std::nullopt, config.string());
  auto folder = item->property("IconThemePath");
  ASSERT_TRUE(folder);
  for (int k = 0; k < kTrayIconKinds; ++k) {
    const auto kind = static_cast<TrayIconKind>(k);
    const std::string file = (fs::path(*folder) / (tray_icon_name(kind) + ".png")).string();
    const auto embedded = tray_icon_png(kind);
    if (!c.painted) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}),
                std::vector<unsigned char>(embedded.begin(), embedded.end()))
          << tray_icon_name(kind);
      continue;
    }
    const std::string drawn_file = dir.file("drawn.png");
    std::ofstream(drawn_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(embedded.data()), static_cast<std::streamsize>(embedded.size()));
    const std::string painted = rgba_of(file), drawn = rgba_of(drawn_file);
    ASSERT_EQ(painted.size(), drawn.size());
    int shown = 0, off = 0;
    for (std::size_t i = 0; i < painted.size(); i += 4) {
      if (painted[i + 3] != drawn[i + 3]) ++off;  // the shape's alpha, kept
      if (painted[i + 3] == 0) continue;
      ++shown;
      const std::array<int, 3> rgb = {static_cast<unsigned char>(painted[i]), static_cast<unsigned char>(painted[i + 1]),
                                      static_cast<unsigned char>(painted[i + 2])};
      if (rgb != *c.painted) ++off;
    }
    EXPECT_GT(shown, 50) << tray_icon_name(kind);
    EXPECT_EQ(off, 0) << tray_icon_name(kind);
  }
  stop();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, TrayColourTest,
    ::testing::Values(
        ColourCase{"light_theme", "", nullptr, std::nullopt, std::nullopt},
        // Adwaita's dark text colour, #eeeeec.
        ColourCase{"dark_theme", "gtk-application-prefer-dark-theme = true\n", nullptr, std::nullopt,
                   std::array<int, 3>{0xee, 0xee, 0xec}},
        ColourCase{"theme_panel_colour", "gtk-application-prefer-dark-theme = true\n",
                   "@define-color panel_fg_color #ff8000;\n", std::nullopt, std::array<int, 3>{0xff, 0x80, 0x00}},
        ColourCase{"tray_colour", "", "@define-color panel_fg_color #ff8000;\n",
                   std::array<uint16_t, 3>{0x1111, 0x8888, 0xeeee}, std::array<int, 3>{0x11, 0x88, 0xee}}),
    [](const auto& info) { return std::string(info.param.name); });

// Started before the desktop's tray host (at login, or while a panel
// restarts), the shell shows its window; once a watcher takes its name the
// icon registers with it, showing the state as it stands, and its menu
// works. The window stays.
TEST(LateTrayTest, TheIconJoinsATrayHostThatStartsAfterTheShell) {
  morvel::testing::TempDir dir;
  const std::string runtime = dir.file("run");
  fs::create_directories(runtime);
  XServer x;
  SessionBus bus;
  ScriptedAgent agent(dir.file("agent.sock"));
  Process shell = start_shell(ShellLaunch().on(x).with_bus(&bus).with_args({"--socket", agent.path()}).runtime(runtime));
  auto link = agent.accept();
  ASSERT_TRUE(link);
  ASSERT_EQ(link->read_lines(8).size(), 8u) << "window mode's requests, its box's explanation last";
  ASSERT_TRUE(wait_for_window(x, "Morvel"));
  link->send(R"({"id":2,"result":{"total":1500,"indexed":300,"complete":false,"paused":false}})");

  FakeStatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  auto registered = watcher.wait_item(10s);
  ASSERT_TRUE(registered) << "the icon never joined the tray that came after the shell";
  TrayItemClient item(bus.address(), *registered);
  EXPECT_TRUE(wait_until([&] { return item.property("Title") == "Morvel\nIndexing 300 of 1,500\nNot listening"; }))
      << item.property("Title").value_or("(none)");
  auto pause = row_id(item.menu(), "Pause indexing");
  ASSERT_TRUE(pause);
  ASSERT_TRUE(item.click(*pause));
  EXPECT_EQ(link->read_line(), R"({"id":9,"method":"pause","params":{}})");
  EXPECT_TRUE(wait_for_window(x, "Morvel")) << "the window stays";

  link->close();
  ShellEnd end = finish_shell(shell);
  EXPECT_TRUE(end.status.success()) << end.status.text() << "\n" << end.err;
  EXPECT_NE(end.err.find("morvel-shell: no tray: "), std::string::npos) << end.err;
  EXPECT_TRUE(fs::is_empty(runtime)) << "the icon folder goes with the shell";
}

// The same with an XEmbed system tray as the host that comes late: the icon
// asks it to dock.
TEST(LateTrayTest, TheIconDocksInASystemTrayThatStartsAfterTheShell) {
  morvel::testing::TempDir dir;
  XServer x;
  SessionBus bus;
  ScriptedAgent agent(dir.file("agent.sock"));
  Process shell = start_shell(ShellLaunch().on(x).with_bus(&bus).with_args({"--socket", agent.path()}));
  auto link = agent.accept();
  ASSERT_TRUE(link);
  ASSERT_EQ(link->read_lines(8).size(), 8u);
  ASSERT_TRUE(wait_for_window(x, "Morvel"));

  XEmbedTray tray(x, std::nullopt);
  EXPECT_TRUE(tray.wait_dock_request(10s)) << "the icon never asked the tray that came after the shell";

  link->close();
  ShellEnd end = finish_shell(shell);
  EXPECT_TRUE(end.status.success()) << end.status.text() << "\n" << end.err;
}

// Only exactly "0" switches the tray off.
class TraySwitchTest : public TrayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TraySwitchTest, OtherValuesStillMakeTheTray) {
  start(std::string(GetParam()));
  EXPECT_TRUE(item->property("IconName").has_value());
  EXPECT_FALSE(wait_for_window(x, "Morvel", 300ms)) << "a window showed in tray mode";
  stop();
}

INSTANTIATE_TEST_SUITE_P(Values, TraySwitchTest, ::testing::Values("00", "false", ""), [](const auto& info) {
  return *info.param ? std::string(info.param) : std::string("empty");
});

}  // namespace
}  // namespace morvel::shell::testing
