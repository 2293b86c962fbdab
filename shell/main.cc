// morvel-shell: the agent's tray companion. The agent starts it with
// --socket and its socket's path.
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/crash_dumps.h"
#include "platform/gtk/desktop.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  // The agent hands the shell the thumbnail key; a crash must not leave it
  // in a core file.
  if (auto kept = morvel::platform::keep_out_of_crash_dumps(); !kept)
    std::fprintf(stderr, "warning: a crash could leave the thumbnail key in a core file: %s; going on\n",
                 kept.error().text().c_str());
  std::vector<std::string> args(argv + 1, argv + argc);
  morvel::platform::gtk::GtkDesktop desktop;
  auto ran = morvel::shell::shell_main(args, desktop);
  if (!ran) {
    std::string report = morvel::exit_report(ran.error()) + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
