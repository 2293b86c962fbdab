// Structured logging: events with a level, a target (the module that logs,
// such as "morvel_agent::presence"), a message and named fields, kept or
// dropped by a filter, formatted as one line, scrubbed, and written to
// standard error and/or the log file (sealed when MORVEL_SEAL_LOGS is "1").
//
//   log_event(Level::Info, "morvel_agent::index", "opened the index",
//             {field("photos", n), field_text("path", p)});
//
// Set up once by `init_logging` before any other thread exists, which makes
// the logger the sink of core/log.h; every function here is thread-safe
// afterwards. Before it, events go to standard error unfiltered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "vault/secret_store.h"

namespace morvel::agent {

// The levels, fields and field helpers are the ones every module logs with.
using Level = LogLevel;
using Field = LogField;

// The filter: directives "level" or "target=level", comma-separated; the
// directive with the longest matching target prefix decides; no match is off.
class LogFilter {
 public:
  // Unparsable entries are skipped, each with a one-line notice in `notices`.
  static LogFilter parse(std::string_view text, std::vector<std::string>* notices = nullptr);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 = off, else a Level
  };
  std::vector<Directive> directives_;
};

// The filter text: MORVEL_LOG when set and valid UTF-8, else the text chosen
// by --log-level.
std::string choose_filter_text(std::string_view option_filter, const char* morvel_log_env);

// Whether MORVEL_SEAL_LOGS is exactly "1".
bool sealing_switch(const char* env_value);

// One event as a line: time, padded level, target, message, fields, "\n".
std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message,
                            const std::vector<Field>& fields);

// Whether `text` begins as a line of format_log_line does: its time (or
// "<unknown time>"), then its level.
bool begins_as_log_line(std::string_view text);

// Scrubs and writes to standard error in full; a closed standard error counts
// as written.
Result<void> write_stderr_scrubbed(std::string_view bytes);

// The fault report: scrubbed to standard error, never to the log file. With
// sealing it is "panicked: " + message; else the thread's name, the source
// location and, when MORVEL_BACKTRACE is "1", a backtrace.
void log_panic(bool sealed, std::string_view message, const std::source_location& where);
// The report's text, before scrubbing.
std::string panic_report(bool sealed, std::string_view message, const std::source_location& where);

class LogFileSink;

// The process's sinks under one filter.
class Logger {
 public:
  Logger(LogFilter filter, bool sealed, std::unique_ptr<LogFileSink> file);
  ~Logger();
  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Standard-error sink (without sealing), then the warnings copy (with
  // sealing), then the file sink. Failed writes lose the line and are noted
  // on standard error.
  void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

 private:
  LogFilter filter_;
  bool sealed_;
  std::unique_ptr<LogFileSink> file_;
};

// Installs the process-wide logger (tests may install their own).
void install_logger(std::unique_ptr<Logger> logger);

// Chooses the filter (MORVEL_LOG, else `option_filter`, the text the
// command line's --log-level gives), installs the fault hook and the
// standard-error sinks.
void init_logging(std::string_view option_filter);
// Opens the log file when a logs folder is given (with sealing, the log key
// lives in `store`, made for the index's folder), adds it to the sinks and
// logs the outcome. Called once the agent knows the library is its own (after
// the lock in socket mode), so an agent that stands aside never writes to, or
// rotates, the serving agent's log.
void attach_log_file(const std::optional<std::string>& logs_folder, vault::SecretStore& store);

// Whether the installed logger keeps such an event. Events are logged with
// `log_event` (core/log.h), which reaches the logger once `init_logging` ran.
bool log_enabled(Level level, std::string_view target);

}  // namespace morvel::agent
