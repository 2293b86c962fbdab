// A filled shell for tests of its main-thread logic: the state in its slot,
// its link ending in an `AgentPeer`, recording tray, panel and registrar,
// timers and a clock moved by hand, a main queue drained by hand, and the
// notes it writes for the user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/testing/fakes.h"

namespace morvel::shell::testing {

class ShellFixture : public ::testing::Test {
 protected:
  // Tray mode unless told; the panel starts hidden.
  void fill(bool window_mode = false) {
    ShellState s;
    s.link = peer.link;
    s.timers = timers;
    s.clock = clock.clock();
    s.post = queue.port();
    s.note = [this](const std::string& line) { notes.push_back(line); };
    if (!window_mode) {
      auto t = std::make_unique<FakeTray>();
      tray = t.get();
      s.tray = std::move(t);
    }
    auto p = std::make_unique<FakePanel>();
    panel = p.get();
    s.panel.port = std::move(p);
    s.panel.window_mode = window_mode;
    auto r = std::make_unique<FakeRegistrar>();
    registrar = r.get();
    s.shortcuts.registrar = std::move(r);
    ids = s.shortcuts.ids;
    slot.fill(std::move(s));
  }
  void event(const char* name, const char* data) {
    slot.with([&](ShellState& s) { handle_agent_event(s, name, Json::parse(data)); });
    queue.drain();
  }
  void command(std::string_view c) {
    slot.with([&](ShellState& s) { run_menu_command(s, c); });
  }
  // Runs `f` on the state, then whatever it posted.
  template <typename F>
  void on_main(F&& f) {
    slot.with(std::forward<F>(f));
    queue.drain();
  }
  // Answers the request with this id as the reader would, on the main thread.
  void answer(uint64_t id, ReplyOutcome outcome) {
    auto handler = peer.link->take_handler(id);
    ASSERT_TRUE(handler) << "no request " << id << " waits";
    (*handler)(std::move(outcome));
    queue.drain();
  }
  void answer(uint64_t id, const char* result) { answer(id, ReplyOutcome{std::nullopt, Json::parse(result)}); }
  bool box_voice() {
    bool v = false;
    slot.with([&](ShellState& s) { v = s.box_voice; });
    return v;
  }

  AgentPeer peer;
  FakeClock clock;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>(clock);
  FakeMainQueue queue;
  ShellSlot slot;
  std::vector<std::string> notes;
  FakeTray* tray = nullptr;
  FakePanel* panel = nullptr;
  FakeRegistrar* registrar = nullptr;
  std::shared_ptr<ShortcutIds> ids;
};

}  // namespace morvel::shell::testing
