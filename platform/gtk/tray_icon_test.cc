// The tray pictures as GdkPixbuf reads them, with PNGs written by
// ImageMagick for the ones that must be refused, and the private folder the
// pictures are written to.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"
#include "platform/gtk/tray_icon.h"
#include "shell/tray_icons.h"

namespace morvel::platform::gtk {
namespace {

namespace fs = std::filesystem;
using shell::TrayIconKind;

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes each kind from 0 to kTrayIconKinds - 1 and expects 44 × 44 pixels, so 44 * 44 * 4 = 7744
// RGBA bytes.
TEST(TrayIcons, EveryEmbeddedPictureIs44By44Rgba) {
  for (int k = 0; k < shell::kTrayIconKinds; ++k) {
    auto icon = decode_tray_icon(static_cast<TrayIconKind>(k));
    ASSERT_TRUE(icon.has_value()) << k << ": " << icon.error().text();
    EXPECT_EQ(icon->width, 44);
    EXPECT_EQ(icon->height, 44);
    ASSERT_EQ(icon->rgba.size(), 44u * 44 * 4);
    // Black shapes on a transparent ground: some pixels of each.
    int opaque = 0, clear = 0;
    // Starts at byte 3 and steps by 4, so only each pixel's alpha is counted: zero counts as
    // clear, and any other value, soft edges included, counts as opaque.
    for (size_t i = 3; i < icon->rgba.size(); i += 4) (icon->rgba[i] == 0 ? clear : opaque)++;
    // Of the 1936 pixels, more than 50 must show and more than 500 must be clear, so a picture
    // that is all clear or all filled fails.
    EXPECT_GT(opaque, 50) << k;
    EXPECT_GT(clear, 500) << k;
  }
}

// ImageMagick writes a 44x44 red PNG24, which has no alpha, and a 16-bit PNG64. The embedded
// picture cut in half keeps a readable header, so it fails later, at decoding.
TEST(TrayIcons, PicturesThatAreNotUsableAreRefusedWithTheirReason) {
  morvel::testing::TempDir dir;
  const std::string rgb = dir.file("rgb.png"), deep = dir.file("deep.png");
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/convert", "-size", "44x44", "xc:red", "PNG24:" + rgb}));
  ASSERT_TRUE(morvel::testing::run_tool({"/usr/bin/convert", "-size", "44x44", "xc:none", "-depth", "16", "PNG64:" + deep}));
  const auto good = shell::tray_icon_png(TrayIconKind::Idle);
  // Keeps the first size / 2 bytes: a 1000-byte PNG leaves 500.
  const std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string phrase;
  };
  // The empty input and the bytes of another format both fail at the header, while the last two
  // read and decode but have the wrong layout.
  const std::vector<Case> cases = {
      {"empty", {}, "reading a tray icon"},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "reading a tray icon"},
      {"cut short", truncated, "decoding a tray icon"},
      {"no alpha", read_bytes(rgb), "a tray icon that is not 8-bit RGBA"},
      {"16 bits", read_bytes(deep), "a tray icon that is not 8-bit RGBA"},
  };
  for (const auto& c : cases) {
    auto icon = decode_tray_png(c.bytes);
    // A case that decodes is reported, and the loop goes on so that every case gets checked.
    if (icon.has_value()) {
      ADD_FAILURE() << c.name << " was taken";
      continue;
    }
    // Only the phrase must match. The full text, with the decoder's reason, is printed when it
    // does not.
    EXPECT_EQ(icon.error().phrase(), c.phrase) << c.name << ": " << icon.error().text();
  }
}

// XDG_RUNTIME_DIR points at the temporary folder, so IconFolder::make creates its folder there and
// looks for stale ones there too.
TEST(TrayIconFolder, IsPrivateHoldsThePicturesAndClearsFoldersOfGoneShells) {
  morvel::testing::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  // A shell that was killed left its folder; a live one keeps its own.
  pid_t gone = ::fork();
  // The child leaves with _exit so that it runs none of the test process's exit handlers. Once
  // reaped, its pid names no running process, which makes the folder carrying it stale.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The stale and live names differ only in their pid. The third name has no pid at all and must
  // be left in place.
  const fs::path stale = dir.path() / ("morvel-shell-icons-" + std::to_string(gone) + "-abcdef");
  const fs::path live = dir.path() / ("morvel-shell-icons-" + std::to_string(::getppid()) + "-abcdef");
  const fs::path other = dir.path() / "morvel-shell-icons-notes";
  for (const auto& p : {stale, live, other}) fs::create_directories(p);

  auto folder = IconFolder::make(std::nullopt);
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(folder->path().parent_path(), dir.path());
  // Masking with perms::all compares only the rwx bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (int k = 0; k < shell::kTrayIconKinds; ++k) {
    const auto kind = static_cast<TrayIconKind>(k);
    const auto png = shell::tray_icon_png(kind);
    // Without a colour, each written file is byte for byte the embedded PNG.
    EXPECT_EQ(read_bytes((folder->path() / (shell::tray_icon_name(kind) + ".png")).string()),
              std::vector<unsigned char>(png.begin(), png.end()));
  }
  folder->remove();
  // remove deletes the folder itself, not just the pictures in it.
  EXPECT_FALSE(fs::exists(folder->path()));
  ::unsetenv("XDG_RUNTIME_DIR");
}

// In a colour, each picture keeps its shape and soft edges: alpha as drawn,
// every pixel that shows in the colour.
TEST(TrayIconFolder, PaintedPicturesKeepTheirShapes) {
  morvel::testing::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const Rgb orange{255, 128, 0};
  auto folder = IconFolder::make(orange);
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  for (int k = 0; k < shell::kTrayIconKinds; ++k) {
    const auto kind = static_cast<TrayIconKind>(k);
    auto drawn = decode_tray_icon(kind);
    auto painted = decode_tray_png(read_bytes((folder->path() / (shell::tray_icon_name(kind) + ".png")).string()));
    ASSERT_TRUE(drawn && painted) << k;
    ASSERT_EQ(painted->rgba.size(), drawn->rgba.size()) << k;
    int shown = 0;
    for (size_t i = 0; i < drawn->rgba.size(); i += 4) {
      // Painting must leave each pixel's alpha exactly as drawn.
      ASSERT_EQ(painted->rgba[i + 3], drawn->rgba[i + 3]) << k << " at " << i / 4;
      if (painted->rgba[i + 3] == 0) continue;
      ++shown;
      // Every pixel that shows, soft edge pixels included, must carry the full colour, so the
      // colour is not scaled by alpha.
      ASSERT_EQ((Rgb{painted->rgba[i], painted->rgba[i + 1], painted->rgba[i + 2]}), orange) << k << " at " << i / 4;
    }
    EXPECT_GT(shown, 50) << k;
  }
  folder->remove();
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace morvel::platform::gtk
