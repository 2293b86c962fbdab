#include "shell/startup.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell/app.h"
#include "shell/panel.h"
#include "shell/shortcuts.h"
#include "shell/tray_menu.h"
#include "shell/voice_search.h"

namespace morvel::shell {
namespace {

constexpr const char* kUsage = "morvel-shell --socket <path>";

// The panel's and window's reports become main-thread work on the state.
PanelEvents panel_events(ShellSlot& slot, const PostToMain& post) {
  auto on_main = [&slot, post](auto work) {
    post([&slot, work = std::move(work)]() mutable { slot.with(work); });
  };
  PanelEvents events;
  events.control = [on_main](int tag) {
    on_main([tag](ShellState& s) { run_menu_command(s, window_button_command(tag)); });
  };
  events.unmute = [on_main] {
    on_main([](ShellState& s) {
      if (s.link)
        send_agent_request(*s.link, "unmuteMicrophone", Json::object(), apply_reply(s.slot, apply_sound_status));
    });
  };
  events.submit = [on_main](std::string text) {
    on_main([text = std::move(text)](ShellState& s) { submit_panel_text(s, text); });
  };
  events.cancel = [on_main](bool field_empty) {
    on_main([field_empty](ShellState& s) { cancel_panel(s, field_empty); });
  };
  events.focus_lost = [on_main] { on_main([](ShellState& s) { on_panel_focus_lost(s); }); };
  events.microphone = [on_main] {
    on_main([](ShellState& s) { toggle_voice_search(s); });
  };
  return events;
}

// The tray made once the desktop has one, after the shell started in
// window mode: it shows the state as it stands.
void add_late_tray(ShellState& s, Desktop& desktop, const std::function<void(std::string)>& on_command) {
  if (s.tray) return;
  auto tray = desktop.make_tray(build_tray_menu(s), on_command);
  if (!tray) {
    s.note("morvel-shell: no tray: " + tray.error().text() + "\n");
    return;
  }
  s.tray = std::move(*tray);
  s.current_icon = TrayIconKind::Idle;
  refresh_shell(s);
}

}  // namespace

Result<std::string> parse_shell_args(const std::vector<std::string>& args) {
  std::optional<std::string> socket;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket") {
      if (i + 1 < args.size()) socket = args[++i];
      else socket.reset();
      continue;
    }
    return fail("unknown argument " + args[i] + "\n\n" + kUsage);
  }
  if (!socket) return fail(kUsage);
  return *socket;
}

bool tray_switched_off(const char* morvel_tray) { return morvel_tray && std::string_view(morvel_tray) == "0"; }

Result<void> shell_main(const std::vector<std::string>& args, Desktop& desktop) {
  // 1. Arguments.
  MORVEL_TRY(std::string socket_path, parse_shell_args(args));
  // 2. Every window belongs to the process's first thread.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) return fail("the shell must start on the main thread");
  // A write to a vanished agent must fail, not end the shell.
  std::signal(SIGPIPE, SIG_IGN);
  // 3. The display.
  MORVEL_TRY_VOID(desktop.open_display());
  const PostToMain post = desktop.main_queue();

  // 4-7. The connection, its reader's duplicate and the reader.
  MORVEL_TRY(int fd, connect_to_agent(socket_path));
  auto link = std::make_shared<AgentLink>(fd);
  MORVEL_TRY(int reader_fd, duplicate_for_reader(fd));
  static ShellSlot slot;
  ReaderSinks sinks;
  sinks.post = post;
  sinks.on_event = [](std::string name, Json data) {
    slot.with([&](ShellState& s) { handle_agent_event(s, name, data); });
  };
  sinks.on_end = [&desktop] { desktop.exit_now(0); };
  if (auto started = start_agent_reader(reader_fd, link, std::move(sinks)); !started) {
    ::close(reader_fd);
    return started;
  }

  // 8. The hello.
  send_agent_request(*link, "client", Json{{"role", "shell"}}, ignore_reply());

  // 9. Tray or window, then the panel.
  ShellState state;
  state.link = link;
  state.timers = desktop.timers();
  if (!tray_switched_off(std::getenv("MORVEL_TRAY"))) {
    auto on_command = [post](std::string command) {
      post([command = std::move(command)] { slot.with([&](ShellState& s) { run_menu_command(s, command); }); });
    };
    auto tray = desktop.make_tray(build_tray_menu(state), on_command);
    if (tray) {
      state.tray = std::move(*tray);
    } else {
      std::string line = "morvel-shell: no tray: " + tray.error().text() + "\n";
      std::fputs(line.c_str(), stderr);
      // Its host may start later (at login, or a panel restarting): the
      // icon joins it then, and the window stays.
      desktop.when_tray_appears([&desktop, post, on_command] {
        post([&desktop, on_command] { slot.with([&](ShellState& s) { add_late_tray(s, desktop, on_command); }); });
      });
    }
  }
  state.panel.window_mode = !state.tray;
  state.panel.port = desktop.make_panel(state.panel.window_mode, panel_events(slot, post));
  auto ids = state.shortcuts.ids;
  MORVEL_TRY(state.shortcuts.registrar,
             desktop.make_shortcut_registrar([ids, post](uint32_t id, bool pressed) {
               on_shortcut_event(*ids, post, &slot, id, pressed);
             }));
  state.post = post;
  state.note = [](const std::string& line) { std::fputs(line.c_str(), stderr); };

  // 10. The state, shown once as it stands before any reply.
  slot.fill(std::move(state));
  slot.with([](ShellState& s) { refresh_shell(s); });

  // 11. What the state is made of.
  slot.with([](ShellState& s) {
    AgentLink& l = *s.link;
    send_agent_request(l, "status", Json::object(), apply_reply(&slot, apply_status));
    send_agent_request(l, "voiceSettings", Json::object(), apply_reply(&slot, apply_voice_settings));
    send_agent_request(l, "sound", Json::object(), apply_reply(&slot, apply_sound_status));
    send_agent_request(l, "account", Json::object(), apply_reply(&slot, apply_account_status));
    send_agent_request(l, "syncStatus", Json::object(), apply_reply(&slot, apply_sync_status));
    send_agent_request(l, "shortcuts", Json::object(), [](ReplyOutcome outcome) {
      if (!outcome.ok()) return;
      slot.with([&](ShellState& st) { on_shortcuts_event(st, outcome.result); });
    });

    // 12. The window shows at once.
    if (s.panel.window_mode) {
      show_search_panel(s, false);
      send_agent_request(l, "explainBox", Json::object(), ignore_reply());
    }
  });

  // 13. The main loop.
  desktop.run();
  return {};
}

}  // namespace morvel::shell
