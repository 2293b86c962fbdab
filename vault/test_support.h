// Shared by the vault's tests: environment variables set for one test, and
// a log watcher that records the vault's events.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/testing/scoped_env.h"

namespace morvel::vault::testing {

using morvel::testing::ScopedEnv;

struct LogEvent {
  LogLevel level;
  std::string target;  // always "morvel_vault" here
  std::string message;
  std::vector<LogField> fields;
};

// Records every event of the vault while it lives.
class LogCapture {
 public:
  // Only events aimed at morvel_vault are kept; the lock guards events_ against events() or
  // clear() running on another thread.
  LogCapture() {
    watch_log([this](LogLevel level, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields) {
      if (target != "morvel_vault") return;
      std::lock_guard lock(mu_);
      events_.push_back({level, std::string(target), std::string(message), fields});
    });
  }
  // Hands watch_log nullptr in place of the callback that captures this.
  ~LogCapture() { watch_log(nullptr); }
  std::vector<LogEvent> events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can walk the events without holding the lock while more
    // arrive.
    return events_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<LogEvent> events_;
};

inline std::string field(const LogEvent& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  // A sentinel string lets tests compare a field with EXPECT_EQ without handling an optional.
  return "<missing>";
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads in binary mode to end of file; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat, so a symbolic link's own mode is reported; 07777 keeps the permission, setuid,
// setgid and sticky bits and drops the file type; a missing path gives 0.
inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace morvel::vault::testing
