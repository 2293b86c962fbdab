// Log events, from every module through one door: a level, a target (the
// module that logs, such as "morvel_vault" or "morvel_agent::presence"), a
// message and named fields already in their written form.
//
//   log_event(LogLevel::Info, "morvel_db", "applying migration", {field("version", v)});
//
// The events go to the process's sink, which the agent's logging sets at
// start-up (its filter, scrubbing, sealing and log file). Until then each
// event is written to standard error as "LEVEL target: message name=value",
// unfiltered. Events never carry secret bytes, only names, paths, counts and
// error texts. Every function here is thread-safe.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel {

// The agent's own code logs at the first four; Trace is for libraries that
// log under targets of their own.
enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

// One named value of an event, already in its written form.
struct LogField {
  std::string name;
  std::string value;
};

// Numbers in decimal, booleans as true or false.
template <std::integral T>
LogField field(std::string name, T value) {
  if constexpr (std::same_as<T, bool>) return {std::move(name), value ? "true" : "false"};
  else return {std::move(name), std::to_string(value)};
}
LogField field(std::string name, double value);
// A text value, written in its debug form: quoted, with backslash escapes
// (`debug_quoted`), so a client's or a person's text cannot forge a line.
LogField field_text(std::string name, std::string_view value);
// A value written as it displays (a path, an id), unquoted.
LogField field_display(std::string name, std::string_view value);
// An error: its phrase, then its causes.
LogField field_error(std::string name, const Error& error);

// Where events go once the agent's logging is up. `enabled` says whether an
// event would be kept (an empty one keeps all), so a dropped event's fields
// are never gathered; `write` takes the kept ones.
struct LogSink {
  std::function<bool(LogLevel level, std::string_view target)> enabled;
  std::function<void(LogLevel level, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields)>
      write;
};

// Replaces the sink; one without `write` restores the standard-error one.
// Meant to be called once at start-up; a sink being used on another thread
// meanwhile stays valid.
void set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
void log_event(LogLevel level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields);

// Tests only: also hands every event, kept by the sink or not, to `watcher`
// (nullptr stops). Once this returns, the previous watcher is never called
// again.
using LogWatcher = std::function<void(LogLevel level, std::string_view target, std::string_view message,
                                      const std::vector<LogField>& fields)>;
void watch_log(LogWatcher watcher);

}  // namespace morvel
