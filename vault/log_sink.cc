/*
 * Holds one process-wide sink behind a mutex. log_event copies the sink under the lock and calls
 * it after releasing the lock, so a sink that logs or replaces the sink does not deadlock. An
 * empty sink sends a formatted line to standard error.
 */
#include "vault/log_sink.h"

#include <cstdio>
#include <mutex>

namespace morvel::vault {
namespace {

std::mutex sink_mutex;
LogSink current_sink;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN ";
    case LogLevel::info: return "INFO ";
    case LogLevel::debug: return "DEBUG";
  }
  // Reached only by a value outside the four enumerators.
  return "INFO ";
}

void to_stderr(const LogEvent& e) {
  std::string line = std::string(level_name(e.level)) + " " + e.target + ": " + e.message;
  for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(sink);
}

void log_event(LogLevel level, std::string message, std::vector<LogField> fields) {
  LogEvent event{level, "morvel_vault", std::move(message), std::move(fields)};
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive even if set_log_sink replaces it while the sink runs.
    sink = current_sink;
  }
  if (sink) {
    sink(event);
  } else {
    to_stderr(event);
  }
}

}  // namespace morvel::vault
