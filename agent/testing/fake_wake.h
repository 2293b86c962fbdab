// A stand-in wake helper, named by MORVEL_WAKE while the object lives, for
// tests that start it more than once or keep two running (restarts,
// enrolment beside listening): unlike FakeHelper, each run (numbered from 1)
// keeps its own records. It records its arguments, its MORVEL_INPUT and
// LD_LIBRARY_PATH, its pid and every line it reads on standard input ("EOF"
// at the end of input); it prints the scripted event lines of its mode
// (listening, or enrolment when run with "--enrol") at once, then reads its
// input until it ends, unless told to exit right after the events; held
// runs then wait to be released before they exit.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/fake_program.h"
#include "core/testing/scoped_env.h"

namespace morvel::agent::testing {

class FakeWake {
 public:
  explicit FakeWake(std::filesystem::path dir)
      : dir_(std::move(dir)), env_("MORVEL_WAKE", (dir_ / "morvel-wake").string()) {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    path_ = write_program(d + "/morvel-wake",
                          "d='" + d + "'\n"
                          "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/count\"\n"
                          "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                          "echo \"${MORVEL_INPUT-unset}|${LD_LIBRARY_PATH-unset}\" > \"$d/env.$n\"\n"
                          "echo $$ > \"$d/pid.$n\"\n"
                          "mode=listen; for a in \"$@\"; do [ \"$a\" = --enrol ] && mode=enrol; done\n"
                          "[ -f \"$d/events.$mode\" ] && cat \"$d/events.$mode\"\n"
                          "[ -f \"$d/exit.$mode\" ] && exit 1\n"
                          "while IFS= read -r line; do echo \"$line\" >> \"$d/stdin.$n\"; done\n"
                          "echo EOF >> \"$d/stdin.$n\"\n"
                          "if [ -f \"$d/hold.$mode\" ]; then while [ ! -f \"$d/release\" ]; do sleep 0.02; done; fi\n");
  }
  FakeWake(const FakeWake&) = delete;
  FakeWake& operator=(const FakeWake&) = delete;

  const std::string& path() const { return path_; }

  // Event lines printed by every later run of the mode ("listen", "enrol");
  // with `then_exit` the run exits with status 1 right after them.
  void events(const std::string& mode, const std::vector<std::string>& lines, bool then_exit = false) {
    std::ofstream f(file("events." + mode), std::ios::trunc);
    for (const auto& line : lines) f << line << "\n";
    if (then_exit) std::ofstream(file("exit." + mode)) << "";
    else std::filesystem::remove(file("exit." + mode));
  }

  // Runs of the mode, once their input has ended, wait for `release`
  // before they exit.
  void hold_after_input(const std::string& mode) { std::ofstream(file("hold." + mode)) << ""; }
  void release() { std::ofstream(file("release")) << ""; }

  int runs() const {
    auto lines = read_lines(file("count"));
    return lines.empty() ? 0 : std::stoi(lines[0]);
  }
  // Waits for run `n` to have started (its pid is written last before its events).
  bool wait_started(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return !wait_for_lines(file("pid." + std::to_string(n)), 1, limit).empty();
  }
  std::vector<std::string> args(int n) const { return read_lines(file("args." + std::to_string(n))); }
  // "MORVEL_INPUT|LD_LIBRARY_PATH", "unset" for a variable not set.
  std::string env(int n) const {
    auto lines = read_lines(file("env." + std::to_string(n)));
    return lines.empty() ? "" : lines[0];
  }
  std::vector<std::string> input(int n) const { return read_lines(file("stdin." + std::to_string(n))); }
  std::vector<std::string> wait_input(int n, size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for_lines(file("stdin." + std::to_string(n)), count, limit);
  }
  pid_t pid(int n) const {
    auto lines = wait_for_lines(file("pid." + std::to_string(n)), 1);
    return lines.empty() ? -1 : std::stoi(lines[0]);
  }
  void kill(int n) const { ::kill(pid(n), SIGKILL); }
  // Waits until run `n` has ended and been reaped: its session has then
  // done everything it does at the end.
  bool wait_reaped(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return testing::wait_reaped(pid(n), limit);
  }

 private:
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  morvel::testing::ScopedEnv env_;
  std::string path_;
};

}  // namespace morvel::agent::testing
