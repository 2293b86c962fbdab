// Small executable shell scripts that stand in for the helper programs the
// agent starts (shell, window, decode helper), and reading what they left.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvel::agent::testing {

inline std::string write_program(const std::string& path, const std::string& body) {
  {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Waits up to `limit` for the file to hold at least `count` lines.
inline std::vector<std::string> wait_for_lines(const std::string& path, size_t count,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto lines = read_lines(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = read_lines(path);
  }
  return lines;
}

// Waits up to `limit` until process `pid` has ended and been reaped by
// whoever started it; false when it still exists then.
inline bool wait_reaped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace morvel::agent::testing
