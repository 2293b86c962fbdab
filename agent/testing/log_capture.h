// Collects the log events of one target (any module's) while a test runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace morvel::agent::testing {

struct LoggedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  std::string field(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return {};
  }
};

class LogCapture {
 public:
  // Collects the events of `target`, or of every target when it is empty.
  explicit LogCapture(std::string target = {}) : target_(std::move(target)) {
    watch_log([this](LogLevel level, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields) {
      if (!target_.empty() && target != target_) return;
      std::lock_guard lock(mutex_);
      events_.push_back({level, std::string(target), std::string(message), fields});
    });
  }
  ~LogCapture() { watch_log(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<LoggedEvent> with_message(const std::string& message) const {
    std::vector<LoggedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Each event as its message, then " name=value" for each field in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string text = e.message;
      for (const auto& [k, v] : e.fields) text += " " + k + "=" + v;
      out.push_back(std::move(text));
    }
    return out;
  }
  // Whether an event reads exactly so, as `lines` writes it.
  bool saw(const std::string& line) const {
    const auto all = lines();
    return std::ranges::find(all, line) != all.end();
  }
  // Waits up to `limit` for `count` events with this message.
  bool wait_for(const std::string& message, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (with_message(message).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

}  // namespace morvel::agent::testing
