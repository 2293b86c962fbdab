// A private desktop for one GUI test: its own Xvfb on a free display
// (chosen by the server through -displayfd, so parallel tests never meet),
// optionally its own session bus, and the X tools the tests drive it with
// (xdotool, xwd, ImageMagick, tesseract).
//
//   XServer x;                                   // 1280 × 800
//   SessionBus bus;
//   auto id = wait_for_window(x, "Morvel");
//   auto words = read_window(x, *id);            // tesseract's words with boxes
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace morvel::shell::testing {

using namespace std::chrono_literals;

class XServer {
 public:
  XServer();
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::optional<Process> server_;
  std::string display_;
};

class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  std::optional<Process> daemon_;
  std::string address_;
};

// Runs a tool on the display and gives its standard output; nothing when it
// could not run or failed.
std::optional<std::string> run_tool(const XServer& x, std::vector<std::string> argv);

// Polls until `done` holds or `limit` passes; false on timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

// The first mapped top-level window with exactly this name, within `limit`.
std::optional<unsigned long> wait_for_window(const XServer& x, const std::string& name,
                                             std::chrono::milliseconds limit = 20s);
bool window_viewable(const XServer& x, unsigned long id);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowGeometry> window_geometry(const XServer& x, unsigned long id);
std::optional<unsigned long> focused_window(const XServer& x);

// One word that tesseract read, with its box in the window's pixels.
struct Word {
  std::string text;
  int left = 0, top = 0, width = 0, height = 0;
  int centre_x() const { return left + width / 2; }
  int centre_y() const { return top + height / 2; }
};

// Screenshot of the window (xwd), three times larger in grey (ImageMagick),
// read by tesseract; the boxes are mapped back to the window's pixels.
std::vector<Word> read_window(const XServer& x, unsigned long id);
// The same in two steps: the screenshot, then its reading.
bool capture_window(const XServer& x, unsigned long id, const std::string& xwd_file);
std::vector<Word> read_capture(const XServer& x, const std::string& xwd_file);

// A window's pixels as xwd takes them, read through ImageMagick: 8-bit RGB,
// rows from the top.
struct WindowPicture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  // The largest difference of one channel between the pixel at (x, y) and
  // the colour at (cx, cy).
  int distance(int x, int y, int cx, int cy) const;
};
std::optional<WindowPicture> window_picture(const XServer& x, unsigned long id);

// Screenshots of a window taken every 150 ms on a thread of its own, each
// kept when it differs from the one before, so that a look that lasts a few
// seconds is caught however slowly tesseract reads on a busy machine.
class WindowFilm {
 public:
  WindowFilm(const XServer& x, unsigned long id);
  ~WindowFilm();
  WindowFilm(const WindowFilm&) = delete;
  WindowFilm& operator=(const WindowFilm&) = delete;
  // The file of the index-th distinct frame, waiting for it within `limit`.
  std::optional<std::string> frame(std::size_t index, std::chrono::milliseconds limit = 30s);

 private:
  morvel::testing::TempDir dir_;
  std::mutex lock_;
  std::vector<std::string> frames_;
  std::atomic<bool> stop_{false};
  std::thread camera_;
};
// Reads the window until every word of `wanted` is among what tesseract
// read (bounded); gives the last reading.
std::vector<Word> read_until_words(const XServer& x, unsigned long id, const std::vector<std::string>& wanted,
                                   std::chrono::milliseconds limit = 30s);
// The words joined by spaces, for "contains" checks.
std::string words_text(const std::vector<Word>& words);
// The first word equal to `text`, or nothing.
std::optional<Word> find_word(const std::vector<Word>& words, const std::string& text);

// Clicks the left button at a point of the window.
void click_in_window(const XServer& x, unsigned long id, int wx, int wy);

// Another program on the display: an xlogo window with this title.
class OtherWindow {
 public:
  OtherWindow(const XServer& x, const std::string& title);
  std::optional<unsigned long> id() const { return id_; }

 private:
  std::optional<Process> program_;
  std::optional<unsigned long> id_;
};

// An XEmbed system tray as a panel offers one: it owns the display's tray
// selection, tells every client so (the "MANAGER" message on the root
// window) and, when given one, publishes the colour its icons should take
// (_NET_SYSTEM_TRAY_COLORS, 16 bits a channel). It embeds nothing, but sees
// the icons that ask it to.
class XEmbedTray {
 public:
  XEmbedTray(const XServer& x, std::optional<std::array<uint16_t, 3>> foreground);
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Whether an icon asked to be docked in the tray within `limit`.
  bool wait_dock_request(std::chrono::milliseconds limit);

 private:
  void* display_ = nullptr;
  unsigned long manager_ = 0;
};

// Says, as a window manager would, which window is active (the root's
// _NET_ACTIVE_WINDOW).
void set_active_window(const XServer& x, unsigned long id);

// Whether no other client holds these keys: a grab of them by the test's
// own connection, let go at once, is not refused.
bool keys_free(const XServer& x, unsigned modifiers, const char* keysym);

// X modifier masks, for `HeldKeys` and `keys_free`.
inline constexpr unsigned kXShift = 1u << 0;
inline constexpr unsigned kXControl = 1u << 2;
inline constexpr unsigned kXMod4 = 1u << 6;  // Super on the server's keyboard

// A passive grab of keys on the root window held by the test's own X
// connection, so that another client's grab of them is refused.
class HeldKeys {
 public:
  // `modifiers` is an X modifier mask; `keysym` names the key ("space").
  HeldKeys(const XServer& x, unsigned modifiers, const char* keysym);
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

 private:
  void* display_ = nullptr;
};

}  // namespace morvel::shell::testing
