// Where the vault's log events go. The agent's logging installs its own sink
// at start-up; until then events are written to standard error. Events never
// carry secret bytes, only names, paths and error texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::vault {

enum class LogLevel { error, warn, info, debug };

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level;
  std::string target;  // always "morvel_vault" here
  std::string message;
  std::vector<LogField> fields;
};

using LogSink = std::function<void(const LogEvent&)>;

// Replaces the sink; an empty function restores the standard-error sink.
// Safe to call from any thread, but meant to be called once at start-up.
void set_log_sink(LogSink sink);

// Sends one event under the vault's target to the current sink.
void log_event(LogLevel level, std::string message, std::vector<LogField> fields = {});

}  // namespace morvel::vault
