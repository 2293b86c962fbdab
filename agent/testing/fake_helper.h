// Stand-ins for the voice helpers (morvel-wake, morvel-voice, morvel-speak):
// a shell script, named to the agent by MORVEL_WAKE, MORVEL_VOICE or
// MORVEL_SPEAK for as long as the FakeHelper lives, that records its
// arguments, environment and input lines, prints scripted output (raw bytes:
// "\r\n" endings and bad UTF-8 stay as given), writes standard error and
// then ends as told.
//
//   FakeHelper wake(dir.path(), "MORVEL_WAKE", {
//       .stdout_lines = {R"({"event":"listening"})"},
//       .stderr_lines = {"loading model"},
//       .replies = {{"stop", {R"({"event":"stopped"})"}}},
//       .end = FakeHelper::End::Input, .exit_on = "stop"});
//   ... start the helper through the agent ...
//   EXPECT_EQ(wake.argv(), (std::vector<std::string>{"--listen", ...}));
//   EXPECT_EQ(wake.wait_for_input(1), std::vector<std::string>{"pause"});
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/fake_program.h"
#include "core/testing/scoped_env.h"

namespace morvel::agent::testing {

class FakeHelper {
 public:
  enum class End {
    Exit,   // exits with `exit_code` at once after its output
    Input,  // reads and records input lines until its input ends (or `exit_on`), then exits
    Hang,   // keeps running, its output open, until killed
    Kill,   // ends itself with SIGKILL
  };
  struct Script {
    std::vector<std::string> stdout_lines;  // each followed by "\n"
    std::vector<std::string> stderr_lines;  // each followed by "\n"
    // With End::Input: lines printed when an input line reads exactly so.
    std::map<std::string, std::vector<std::string>> replies;
    End end = End::Input;
    std::optional<std::string> exit_on;  // End::Input: this input line ends it (after its reply)
    int exit_code = 0;
  };

  // Writes the script into `dir` and points `variable` at it.
  FakeHelper(const std::filesystem::path& dir, const std::string& variable, const Script& script)
      : dir_(dir / ("fake-" + variable)), env_(variable, (dir_ / "helper").string()) {
    std::filesystem::create_directories(dir_);
    write_bytes("stdout", joined(script.stdout_lines));
    write_bytes("stderr", joined(script.stderr_lines));
    std::string body;
    body += "d=" + quoted(dir_.string()) + "\n";
    // The commands it runs never hold its input, so that once the helper
    // itself has gone nothing reads its input any more.
    body += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv.tmp\"; mv \"$d/argv.tmp\" \"$d/argv\" </dev/null\n";
    body += "env > \"$d/env.tmp\" </dev/null; mv \"$d/env.tmp\" \"$d/env\" </dev/null\n";
    body += "cat \"$d/stderr\" >&2 </dev/null\ncat \"$d/stdout\" </dev/null\n";
    switch (script.end) {
      case End::Exit:
        break;
      case End::Hang:
        body += "exec sleep 3600 </dev/null\n";
        break;
      case End::Kill:
        body += "kill -9 $$\n";
        break;
      case End::Input: {
        body += "while IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> \"$d/input\"\n  case \"$line\" in\n";
        int n = 0;
        for (const auto& [input, output] : script.replies) {
          const std::string file = "reply-" + std::to_string(n++);
          write_bytes(file, joined(output));
          body += "    " + quoted(input) + ") cat \"$d/" + file + "\" </dev/null;;\n";
        }
        body += "  esac\n";
        if (script.exit_on) body += "  [ \"$line\" = " + quoted(*script.exit_on) + " ] && break\n";
        body += "done\n";
        break;
      }
    }
    body += "exit " + std::to_string(script.exit_code);
    write_program((dir_ / "helper").string(), body);
  }

  std::filesystem::path path() const { return dir_ / "helper"; }

  // The arguments it was started with (after its own path); waits up to 20 s
  // for a start.
  std::vector<std::string> argv() const { return wait_file("argv") ? read_lines((dir_ / "argv").string()) : none(); }
  // The value of a variable in its environment; none when it was unset.
  std::optional<std::string> env(const std::string& name) const {
    if (!wait_file("env")) return std::nullopt;
    for (const auto& line : read_lines((dir_ / "env").string()))
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return std::nullopt;
  }
  // The input lines it has read so far, waiting up to `limit` for `count`.
  std::vector<std::string> wait_for_input(size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for_lines((dir_ / "input").string(), count, limit);
  }
  bool started() const { return std::filesystem::exists(dir_ / "env"); }

 private:
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static std::vector<std::string> none() { return {}; }
  void write_bytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  bool wait_file(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ / name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::filesystem::path dir_;
  morvel::testing::ScopedEnv env_;
};

}  // namespace morvel::agent::testing
