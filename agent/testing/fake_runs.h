// A stand-in helper for tests that start it more than once (the speech
// helper, one process per text; voice searches one after another), named
// to the agent by a variable (MORVEL_SPEAK, MORVEL_VOICE, MORVEL_WAKE) while
// the object lives. Each run (numbered from 1) keeps its own records: its
// arguments, its environment, its pid and every input line ("EOF" at the end
// of input). A run prints its `start` lines, then ends or reads its input as
// told; after its first input line it prints `after_first`.
//
//   FakeRuns speech(dir.path() / "speak", "MORVEL_SPEAK");
//   speech.script({.after_first = {R"({"event":"speaking"})", R"({"event":"done"})"}, .exit_after_first = true});
//   ... speak_text ...
//   EXPECT_EQ(speech.wait_input(1, 1), Lines{"hello"});
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/fake_program.h"
#include "core/testing/scoped_env.h"

namespace morvel::agent::testing {

class FakeRuns {
 public:
  enum class Then {
    Read,  // reads and records input until it ends (or `exit_on`), then exits 0
    Exit,  // exits with `exit_code` right after its start lines
    Kill,  // ends itself with SIGKILL right after its start lines
    Hang,  // keeps its input and output open without reading, until killed
  };
  struct Script {
    std::vector<std::string> start;        // printed at once
    Then then = Then::Read;
    int exit_code = 0;
    std::vector<std::string> after_first;  // Then::Read: printed after the first input line
    bool exit_after_first = false;         // ... and then exits 0
    std::optional<std::string> exit_on;    // Then::Read: this input line ends it with status 0
  };

  FakeRuns(std::filesystem::path dir, const std::string& variable)
      : dir_(std::move(dir)), env_(variable, (dir_ / "helper").string()) {
    std::filesystem::create_directories(dir_);
    // Every script file may be given for one run ("<name>.<n>") or for all.
    write_program((dir_ / "helper").string(),
                  "d='" + dir_.string() + "'\n"
                  "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/count\"\n"
                  "f() { if [ -e \"$d/$1.$n\" ]; then echo \"$d/$1.$n\"; else echo \"$d/$1\"; fi; }\n"
                  "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                  "env > \"$d/env.$n\"\n"
                  "echo $$ > \"$d/pid.$n\"\n"
                  "cat \"$(f start)\" 2>/dev/null\n"
                  "then=$(cat \"$(f then)\" 2>/dev/null)\n"
                  "case \"$then\" in\n"
                  "  exit*) exit ${then#exit } ;;\n"
                  "  kill) kill -9 $$ ;;\n"
                  "  hang) exec sleep 3600 ;;\n"
                  "esac\n"
                  "first=1\n"
                  "while IFS= read -r line; do\n"
                  "  echo \"$line\" >> \"$d/stdin.$n\"\n"
                  "  if [ $first = 1 ]; then first=0; cat \"$(f after_first)\" 2>/dev/null;\n"
                  "    [ -e \"$(f exit_after_first)\" ] && exit 0; fi\n"
                  "  [ -e \"$(f exit_on)\" ] && [ \"$line\" = \"$(cat \"$(f exit_on)\")\" ] && exit 0\n"
                  "done\n"
                  "echo EOF >> \"$d/stdin.$n\"\n");
  }
  FakeRuns(const FakeRuns&) = delete;
  FakeRuns& operator=(const FakeRuns&) = delete;

  std::filesystem::path path() const { return dir_ / "helper"; }

  // The script of every later run, or of run `run` only.
  void script(const Script& s, int run = 0) {
    const std::string suffix = run > 0 ? "." + std::to_string(run) : "";
    write("start" + suffix, lines(s.start));
    switch (s.then) {
      case Then::Read: write("then" + suffix, "read"); break;
      case Then::Exit: write("then" + suffix, "exit " + std::to_string(s.exit_code)); break;
      case Then::Kill: write("then" + suffix, "kill"); break;
      case Then::Hang: write("then" + suffix, "hang"); break;
    }
    write("after_first" + suffix, lines(s.after_first));
    std::filesystem::remove(file("exit_after_first" + suffix));
    if (s.exit_after_first) write("exit_after_first" + suffix, "");
    std::filesystem::remove(file("exit_on" + suffix));
    if (s.exit_on) write("exit_on" + suffix, *s.exit_on);
  }

  int runs() const {
    auto l = read_lines(file("count"));
    return l.empty() ? 0 : std::stoi(l[0]);
  }
  bool wait_started(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return !wait_for_lines(file("pid." + std::to_string(n)), 1, limit).empty();
  }
  std::vector<std::string> args(int n) const {
    return wait_started(n) ? read_lines(file("args." + std::to_string(n))) : std::vector<std::string>{};
  }
  // A variable of run `n`'s environment; none when it was unset.
  std::optional<std::string> env(int n, const std::string& name) const {
    if (!wait_started(n)) return std::nullopt;
    for (const auto& line : read_lines(file("env." + std::to_string(n))))
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return std::nullopt;
  }
  std::vector<std::string> input(int n) const { return read_lines(file("stdin." + std::to_string(n))); }
  std::vector<std::string> wait_input(int n, size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for_lines(file("stdin." + std::to_string(n)), count, limit);
  }
  pid_t pid(int n) const {
    auto l = wait_for_lines(file("pid." + std::to_string(n)), 1);
    return l.empty() ? -1 : std::stoi(l[0]);
  }
  void kill(int n) const {
    if (const pid_t p = pid(n); p > 0) ::kill(p, SIGKILL);
  }
  // Waits until run `n` has ended and been reaped by its session.
  bool wait_reaped(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return testing::wait_reaped(pid(n), limit);
  }

 private:
  static std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::trunc) << text;
  }

  std::filesystem::path dir_;
  morvel::testing::ScopedEnv env_;
};

}  // namespace morvel::agent::testing
