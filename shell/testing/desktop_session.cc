/*
 * Gives each GUI test a private Xvfb display and session bus, and drives them through external X
 * tools whose standard output is parsed into ids, geometry, text or pixels. Every tool goes
 * through run_tool, which gives it the test's display and removes the developer's desktop
 * variables from its environment; the polling helpers are built on wait_until. Screen text is read
 * in three steps: an xwd screenshot, a larger grey copy made by ImageMagick, and tesseract's TSV,
 * whose boxes are mapped back to window pixels. WindowFilm keeps distinct frames from a background
 * thread, with a mutex over its list. XEmbedTray and HeldKeys each keep an Xlib connection open
 * until their destructor runs.
 */
#include "shell/testing/desktop_session.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/testing/temp_dir.h"

namespace morvel::shell::testing {
namespace {

// A tool's path from PATH; the name itself when it is not found (the start
// then fails with the name).
std::string find_program(const std::string& name) {
  // A name containing a slash is already a path, so PATH is not searched.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset, the search falls back to /usr/bin and then /bin.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    // The first executable match wins, so earlier PATH entries shadow later ones.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Tools and servers start without the developer's desktop in their
// environment.
SpawnOptions quiet(std::vector<std::string> argv, const std::string& display = "") {
  SpawnOptions o;
  // argv must not be empty, because its first element is resolved in place.
  argv[0] = find_program(argv[0]);
  o.argv = std::move(argv);
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"};
  // Servers get no DISPLAY at all, while tools get the test server's display, since the line
  // before has removed any inherited value.
  if (!display.empty()) o.set_env = {{"DISPLAY", display}};
  // Tesseract's worker threads only slow it down on a machine busy with
  // parallel tests.
  o.set_env.emplace_back("OMP_THREAD_LIMIT", "1");
  return o;
}

// Gives the value after "key=" on the first line that starts with it, or an empty string. For
// example, "WIDTH=640" with key "WIDTH" gives "640"; rfind from position 0 works as a prefix test.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Starts a server that prints where to reach it as its first line; the
// server and that line, or nothing (a test failure said why).
std::optional<std::pair<Process, std::string>> start_server(std::vector<std::string> argv) {
  // The name is copied before argv is moved, so failure messages can still use it.
  const std::string name = argv[0];
  auto p = Process::spawn(quiet(std::move(argv)));
  if (!p) {
    ADD_FAILURE() << name << " did not start: " << p.error().text();
    return std::nullopt;
  }
  // Xvfb with -displayfd 1 and dbus-daemon with --print-address=1 both write to file descriptor 1,
  // which quiet makes a pipe.
  auto line = p->read_line();
  // The read has to succeed and also yield a line; either failure means there is no address.
  if (!line || !*line) {
    ADD_FAILURE() << name << " said nothing about where it listens";
    return std::nullopt;
  }
  return std::pair{std::move(*p), std::move(**line)};
}

}  // namespace

// If the start fails, display_ stays empty, so tools run with no DISPLAY and fail instead of
// reaching another server.
XServer::XServer() {
  if (auto started = start_server({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"})) {
    server_ = std::move(started->first);
    // The server prints only the number, for example "7", which becomes ":7".
    display_ = ":" + started->second;
  }
}

SessionBus::SessionBus() {
  if (auto started = start_server({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"})) {
    daemon_ = std::move(started->first);
    address_ = std::move(started->second);
  }
}

// A tool that cannot be spawned, does not end within 60 s, or exits unsuccessfully gives nothing.
// Standard error is thrown away.
std::optional<std::string> run_tool(const XServer& x, std::vector<std::string> argv) {
  auto p = Process::spawn(quiet(std::move(argv), x.display()));
  if (!p) return std::nullopt;
  auto out = p->read_all(60s);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

// done is tested before the deadline is checked, so a condition that already holds passes even
// with a zero limit. After the last sleep it is tested once more before the call gives up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<unsigned long> wait_for_window(const XServer& x, const std::string& name,
                                             std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  wait_until(
      [&] {
        // The anchors make the match exact, so "Morvel" does not match "Morvel Settings".
        auto out = run_tool(x, {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
        if (!out || out->empty()) return false;
        // stoul stops at the first newline, so when several windows match, the first listed id is
        // taken.
        found = std::stoul(*out);
        return true;
      },
      limit);
  return found;
}

bool window_viewable(const XServer& x, unsigned long id) {
  auto out = run_tool(x, {"xwininfo", "-id", std::to_string(id)});
  // X reports IsViewable only when the window and all of its ancestors are mapped.
  return out && out->find("Map State: IsViewable") != std::string::npos;
}

std::optional<WindowGeometry> window_geometry(const XServer& x, unsigned long id) {
  auto out = run_tool(x, {"xdotool", "getwindowgeometry", "--shell", std::to_string(id)});
  if (!out) return std::nullopt;
  // Every key must be present, because std::stoi throws std::invalid_argument on the empty string
  // that field gives for a missing key.
  return WindowGeometry{std::stoi(field(*out, "X")), std::stoi(field(*out, "Y")), std::stoi(field(*out, "WIDTH")),
                        std::stoi(field(*out, "HEIGHT"))};
}

std::optional<unsigned long> focused_window(const XServer& x) {
  auto out = run_tool(x, {"xdotool", "getwindowfocus", "-f"});
  if (!out || out->empty()) return std::nullopt;
  return std::stoul(*out);
}

bool capture_window(const XServer& x, unsigned long id, const std::string& xwd_file) {
  // Only whether xwd succeeded is reported; the image is left in xwd_file.
  return run_tool(x, {"xwd", "-silent", "-id", std::to_string(id), "-out", xwd_file}).has_value();
}

std::vector<Word> read_capture(const XServer& x, const std::string& xwd_file) {
  morvel::testing::TempDir dir;
  const std::string grey = dir.file("window.png");
  std::vector<Word> words;
  // A white margin: tesseract finds no line on a short bar whose text runs
  // close to its edges.
  constexpr int kMargin = 30;
  // Enlarging three times and adding the white margin changes the coordinates, which the parsing
  // below undoes.
  if (!run_tool(x, {"convert", "xwd:" + xwd_file, "-resize", "300%", "-colorspace", "Gray", "-bordercolor", "white",
                    "-border", std::to_string(kMargin), grey}))
    return words;
  auto tsv = run_tool(x, {"tesseract", grey, "stdout", "tsv"});
  if (!tsv) return words;
  std::istringstream in(*tsv);
  std::string line;
  // The header line is dropped so that only data rows are split.
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream row(line);
    for (std::string col; std::getline(row, col, '\t');) cols.push_back(col);
    // TSV rows have twelve columns, with the text in column 11; rows with blank text are skipped.
    if (cols.size() < 12 || cols[11].find_first_not_of(' ') == std::string::npos) continue;
    // The border is removed first and then the 300% scale. A left of 150 in the enlarged picture
    // gives (150 − 30) / 3 = 40; widths and heights are only divided by 3, so a width of 90 gives
    // 30.
    words.push_back(Word{cols[11], (std::stoi(cols[6]) - kMargin) / 3, (std::stoi(cols[7]) - kMargin) / 3,
                         std::stoi(cols[8]) / 3, std::stoi(cols[9]) / 3});
  }
  return words;
}

std::vector<Word> read_window(const XServer& x, unsigned long id) {
  morvel::testing::TempDir dir;
  const std::string shot = dir.file("window.xwd");
  // The screenshot goes into a directory that belongs to this call only.
  if (!capture_window(x, id, shot)) return {};
  return read_capture(x, shot);
}

int WindowPicture::distance(int x, int y, int cx, int cy) const {
  // Pixels are stored row by row with 3 bytes each; with width 100, the pixel (2, 1) starts at
  // (1·100 + 2)·3 = 306. The coordinates must lie inside the picture.
  const auto at = [&](int px, int py) { return rgb.data() + (static_cast<std::size_t>(py) * width + px) * 3; };
  const unsigned char *a = at(x, y), *b = at(cx, cy);
  // For example, (10, 200, 30) against (12, 190, 30) gives 10.
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

std::optional<WindowPicture> window_picture(const XServer& x, unsigned long id) {
  morvel::testing::TempDir dir;
  const std::string shot = dir.file("window.xwd");
  if (!capture_window(x, id, shot)) return std::nullopt;
  // -strip removes metadata, and ppm:- writes the picture as PPM to standard output.
  auto ppm = run_tool(x, {"convert", "xwd:" + shot, "-strip", "ppm:-"});
  if (!ppm) return std::nullopt;
  // "P6", the width, the height and 255, each followed by one white-space
  // byte, then the pixels.
  std::istringstream header(*ppm);
  std::string magic;
  WindowPicture picture;
  int depth = 0;
  // Only binary P6 with maxval 255 is accepted, so every channel is exactly one byte.
  if (!(header >> magic >> picture.width >> picture.height >> depth) || magic != "P6" || depth != 255) return std::nullopt;
  // tellg points at the white-space byte after "255", and the +1 steps over it.
  const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
  const std::size_t size = static_cast<std::size_t>(picture.width) * picture.height * 3;
  // The size must match exactly; for example, a 10 × 2 picture needs 60 bytes after the header.
  if (ppm->size() != start + size) return std::nullopt;
  picture.rgb.assign(ppm->begin() + static_cast<std::ptrdiff_t>(start), ppm->end());
  return picture;
}

WindowFilm::WindowFilm(const XServer& x, unsigned long id) {
  // x is captured by reference, so the XServer must outlive the film. The thread starts after
  // every other member exists, because camera_ is declared last.
  camera_ = std::thread([this, &x, id] {
    std::optional<std::string> last;
    for (int n = 0; !stop_.load(); ++n) {
      // n counts every attempt, not only the frames kept, so file names can skip numbers.
      const std::string shot = dir_.file("frame-" + std::to_string(n) + ".xwd");
      if (capture_window(x, id, shot)) {
        std::ifstream in(shot, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // The first successful capture is always kept, because last starts empty. Later captures
        // are compared against the whole file content.
        if (bytes != last) {
          last = std::move(bytes);
          // The lock covers only the list, which frame() reads from the test's thread.
          std::lock_guard lock(lock_);
          frames_.push_back(shot);
        }
      }
      // A failed capture also waits before the next try.
      std::this_thread::sleep_for(150ms);
    }
  });
}

WindowFilm::~WindowFilm() {
  // The thread sees stop_ only between captures, so join can wait for one capture plus up to 150
  // ms of sleep.
  stop_.store(true);
  camera_.join();
}

std::optional<std::string> WindowFilm::frame(std::size_t index, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        std::lock_guard lock(lock_);
        // index counts kept frames from 0, so frame(0) is the first look the camera saw.
        if (index < frames_.size()) found = frames_[index];
        return found.has_value();
      },
      limit);
  return found;
}

std::vector<Word> read_until_words(const XServer& x, unsigned long id, const std::vector<std::string>& wanted,
                                   std::chrono::milliseconds limit) {
  std::vector<Word> words;
  wait_until(
      [&] {
        // Each poll reads the window afresh; on timeout the caller still gets the last reading.
        words = read_window(x, id);
        for (const auto& w : wanted)
          if (!find_word(words, w)) return false;
        return true;
      },
      limit);
  return words;
}

std::string words_text(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) {
    // Spaces go only between words, and no words give an empty string.
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

std::optional<Word> find_word(const std::vector<Word>& words, const std::string& text) {
  for (const auto& w : words)
    if (w.text == text) return w;
  return std::nullopt;
}

void click_in_window(const XServer& x, unsigned long id, int wx, int wy) {
  // The move is relative to the window, so (wx, wy) are window pixels such as a Word's centre.
  run_tool(x, {"xdotool", "mousemove", "--window", std::to_string(id), std::to_string(wx), std::to_string(wy),
               "click", "1"});
}

OtherWindow::OtherWindow(const XServer& x, const std::string& title) {
  auto p = Process::spawn(quiet({"xlogo", "-title", title, "-geometry", "120x120+20+20"}, x.display()));
  if (!p) {
    ADD_FAILURE() << "xlogo did not start: " << p.error().text();
    return;
  }
  program_ = std::move(*p);
  // The wait uses wait_for_window's default limit.
  id_ = wait_for_window(x, title);
  if (!id_) ADD_FAILURE() << "xlogo's window " << title << " never showed";
}

XEmbedTray::XEmbedTray(const XServer& x, std::optional<std::array<uint16_t, 3>> foreground) {
  // The connection stays open for the object's life, because the selection belongs to the manager
  // window, which ends when this connection closes.
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) {
    ADD_FAILURE() << "cannot open " << x.display();
    return;
  }
  display_ = d;
  // The manager window is a 1 × 1 window that is never mapped. It owns the selection and is where
  // icons send their opcode messages.
  const Window manager = XCreateSimpleWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, 0);
  if (foreground) {
    // Foreground, error, warning and success, as trays publish them; only
    // the first matters here.
    std::array<long, 12> colours{};
    // For example, foreground {65535, 0, 0} fills the twelve slots with 65535, 0, 0 four times.
    // Format-32 property data is passed to Xlib as longs.
    for (int i = 0; i < 12; ++i) colours[i] = (*foreground)[i % 3];
    XChangeProperty(d, manager, XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(colours.data()), 12);
  }
  // For screen 0 this gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  const Atom selection_atom = XInternAtom(d, selection.c_str(), False);
  XSetSelectionOwner(d, selection_atom, manager, CurrentTime);
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = DefaultRootWindow(d);
  announce.xclient.message_type = XInternAtom(d, "MANAGER", False);
  announce.xclient.format = 32;
  // Following the manager-selection convention, the data holds a timestamp, the selection atom and
  // the owner window.
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection_atom);
  announce.xclient.data.l[2] = static_cast<long>(manager);
  XSendEvent(d, DefaultRootWindow(d), False, StructureNotifyMask, &announce);
  // XSync makes the ownership and the announcement reach the server before the constructor
  // returns, so a client started afterwards finds the tray.
  XSync(d, False);
  // manager_ stays 0 when the display could not be opened.
  manager_ = manager;
}

bool XEmbedTray::wait_dock_request(std::chrono::milliseconds limit) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return false;
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  constexpr long kRequestDock = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  // A zero limit returns false without reading any event.
  while (std::chrono::steady_clock::now() < until) {
    // Every pending event is taken off the queue, so events that are not dock requests are lost to
    // later calls.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ClientMessage && event.xclient.window == manager_ && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == kRequestDock)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

XEmbedTray::~XEmbedTray() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void set_active_window(const XServer& x, unsigned long id) {
  // The property is written straight on the root window in format 32.
  run_tool(x, {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", std::to_string(id)});
}

HeldKeys::HeldKeys(const XServer& x, unsigned modifiers, const char* keysym) {
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) {
    ADD_FAILURE() << "cannot open " << x.display();
    return;
  }
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  // The modifiers must match exactly; the same key with other modifiers is not grabbed.
  XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // The sync makes the grab take effect before the constructor returns.
  XSync(d, False);
  display_ = d;
}

namespace {
// Set by note_refusal and reset before each check.
int refused_grab = 0;
int note_refusal(Display*, XErrorEvent* e) {
  // BadAccess is the error a key grab gets when another client already holds that combination.
  // Xlib ignores the handler's return value.
  if (e->error_code == BadAccess) refused_grab = 1;
  return 0;
}
}  // namespace

bool keys_free(const XServer& x, unsigned modifiers, const char* keysym) {
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) return false;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  refused_grab = 0;
  auto previous = XSetErrorHandler(note_refusal);
  XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // The sync waits for the server, so any error reaches note_refusal before the old handler is put
  // back.
  XSync(d, False);
  XSetErrorHandler(previous);
  const bool nobody_holds = refused_grab == 0;
  XCloseDisplay(d);  // lets the grab go
  return nobody_holds;
}

HeldKeys::~HeldKeys() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace morvel::shell::testing
