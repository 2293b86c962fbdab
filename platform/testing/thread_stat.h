// What the kernel reports of this process's threads, for tests: each
// thread's OS name and niceness, read from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvel::platform::testing {

struct ThreadStat {
  pid_t tid = 0;
  std::string name;  // the OS name, at most 15 bytes
  int nice = 0;
};

// The niceness of one of this process's threads: the 19th field of its
// "stat" line, counted after the name in parentheses (which may hold spaces).
inline ThreadStat read_thread_stat(pid_t tid) {
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  ThreadStat stat{tid, {}, 0};
  std::getline(std::ifstream(task / "comm"), stat.name);
  std::string line;
  std::getline(std::ifstream(task / "stat"), line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return stat;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 19; ++field) rest >> skip;  // state … priority
  rest >> stat.nice;
  return stat;
}

inline std::vector<ThreadStat> this_process_threads() {
  std::vector<ThreadStat> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    threads.push_back(read_thread_stat(static_cast<pid_t>(std::stoi(entry.path().filename().string()))));
  return threads;
}

}  // namespace morvel::platform::testing
