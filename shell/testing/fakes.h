// Recording stand-ins for the shell's desktop ports, a main queue run by
// hand, a clock moved by hand, and the agent's end of a link over a socket
// pair, for tests of the shell's logic without a display.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/link.h"
#include "shell/ports.h"
#include "shell/state.h"

namespace morvel::shell::testing {

class FakeTray : public TrayPort {
 public:
  Result<void> set_icon(TrayIconKind kind) override {
    icons.push_back(kind);
    return {};
  }
  void set_tooltip(const std::string& text) override {
    tooltip = text;
    ++refreshes;
  }
  Result<void> set_menu(const std::vector<MenuRow>& rows) override {
    menu = rows;
    return {};
  }

  std::vector<TrayIconKind> icons;  // every icon set, in order
  std::string tooltip;
  int refreshes = 0;  // each refresh sets the tooltip once
  std::vector<MenuRow> menu;
};

class FakePanel : public PanelPort {
 public:
  bool visible() override { return shown; }
  void clear_field() override {
    field.clear();
    ++clears;
  }
  void set_placeholder(const std::string& text) override { placeholder = text; }
  void set_mic_tint(std::optional<double> alpha) override { tint = alpha; }
  void set_mic_look(const MicLook& look) override { mic = look; }
  ScreenRect frame() override { return ScreenRect{x, y, width, height}; }
  std::vector<Monitor> monitors() override { return screens; }
  std::optional<std::size_t> primary_monitor() override { return primary; }
  std::optional<ScreenPoint> pointer() override { return pointer_at; }
  void move_to(int nx, int ny) override {
    x = nx;
    y = ny;
  }
  void present() override {
    shown = true;
    ++presents;
  }
  void hide() override { shown = false; }
  void set_status_label(const std::string& text) override { label = text; }
  void set_buttons(const std::vector<ButtonLook>& looks) override { buttons = looks; }
  std::optional<WindowHandle> active_window() override { return active; }
  void activate_window(WindowHandle window) override { activated.push_back(window); }

  bool shown = false;
  int presents = 0;
  int clears = 0;
  std::string field;
  std::string placeholder = "Search your photos";
  std::optional<double> tint;
  MicLook mic;
  int x = 0, y = 0, width = 640, height = 136;
  std::vector<Monitor> screens = {{{0, 0, 1280, 800}, {0, 0, 1280, 800}}};
  std::optional<std::size_t> primary = 0;
  std::optional<ScreenPoint> pointer_at = ScreenPoint{640, 400};
  std::string label;
  std::vector<ButtonLook> buttons;
  std::optional<WindowHandle> active;     // the desktop's active window
  std::vector<WindowHandle> activated;    // windows given the focus back
};

// A registrar whose texts are shortcuts unless empty or ending in "+";
// equal texts are equal shortcuts. Texts in `held_elsewhere` are taken.
class FakeRegistrar : public ShortcutRegistrar {
 public:
  Result<uint32_t> parse(const std::string& text) override {
    if (text.empty() || text.back() == '+') return fail("it has an empty part");
    return static_cast<uint32_t>(std::hash<std::string>{}(text));
  }
  Result<void> register_shortcut(uint32_t id) override {
    calls.push_back("register");
    if (held.count(id)) return fail("the shell holds these keys already");
    for (const auto& t : held_elsewhere)
      if (*parse(t) == id) return fail("another program holds these keys");
    held.insert(id);
    return {};
  }
  void unregister_shortcut(uint32_t id) override {
    calls.push_back("unregister");
    held.erase(id);
  }
  uint32_t id_of(const std::string& text) { return *parse(text); }

  std::set<uint32_t> held;
  std::vector<std::string> held_elsewhere;
  std::vector<std::string> calls;
};

// A clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  Clock clock() {
    return [this] { return now; };
  }
};

// Timers fired by hand: `advance` moves the clock and runs what fell due, in
// due order.
class FakeTimers : public TimerPort {
 public:
  explicit FakeTimers(FakeClock& clock) : clock_(clock) {}
  void after(std::chrono::milliseconds delay, MainTask task) override {
    pending_.push_back({clock_.now + delay, std::move(task)});
  }
  void advance(std::chrono::milliseconds by) {
    const auto until = clock_.now + by;
    for (;;) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->due <= until && (next == pending_.end() || it->due < next->due)) next = it;
      if (next == pending_.end()) break;
      clock_.now = next->due;
      MainTask task = std::move(next->task);
      pending_.erase(next);
      task();
    }
    clock_.now = until;
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    MainTask task;
  };
  FakeClock& clock_;
  std::vector<Timer> pending_;
};

// A main queue that runs only when the test drains it.
class FakeMainQueue {
 public:
  PostToMain port() {
    return [this](MainTask task) { tasks_.push_back(std::move(task)); };
  }
  // Runs queued tasks, including those they post, until none is left.
  void drain() {
    while (!tasks_.empty()) {
      MainTask task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  std::size_t size() const { return tasks_.size(); }

 private:
  std::deque<MainTask> tasks_;
};

// The agent's end of a socket pair whose other end is an `AgentLink`.
class AgentPeer {
 public:
  AgentPeer() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    link = std::make_shared<AgentLink>(fds[0]);
    fd_ = fds[1];
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~AgentPeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Every complete line the shell has written so far, without waiting.
  std::vector<std::string> lines() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      out.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return out;
  }

  std::shared_ptr<AgentLink> link;

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace morvel::shell::testing
