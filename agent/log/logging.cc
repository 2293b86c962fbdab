/*
 * Turns log events into filtered, formatted, scrubbed lines and delivers them to standard error
 * and, once attached, to the log file. init_logging picks the filter text, records the sealing
 * switch in g_sealed and the filter in g_filter, installs the fault hook and a file-less Logger,
 * then routes every core/log.h event through g_logger. attach_log_file later installs a second
 * Logger with the same filter plus a file sink, and the first stays alive. Logger::log checks the
 * filter, formats the line once, writes the standard-error copy that sealing allows, then hands
 * the line to the file sink.
 */
#include "agent/log/logging.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "agent/log/log_file.h"
#include "agent/log/scrub.h"
#include "agent/log_targets.h"
#include "core/fault.h"
#include "core/thread_name.h"
#include "core/utf8.h"

namespace morvel::agent {
namespace {

// A function-local static, built on first use, so every stderr write from any thread is serialised
// and lines never interleave.
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

// Lowercases ASCII first, so "DEBUG" and "debug" match alike. Returns 0 for "off", a Level's value
// for a known name, and nullopt otherwise, which the caller treats either as a bare target or as
// an unknown level.
std::optional<int> parse_level(std::string_view s) {
  std::string v(s);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "off") return 0;
  if (v == "error") return static_cast<int>(Level::Error);
  if (v == "warn") return static_cast<int>(Level::Warn);
  if (v == "info") return static_cast<int>(Level::Info);
  if (v == "debug") return static_cast<int>(Level::Debug);
  if (v == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// Only spaces and tabs are trimmed; other whitespace stays part of the entry.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the five enumerators.
  return "INFO";
}

// Read without a lock by every log call; install_logger swaps it. g_sealed is read by the fault
// hook at fault time.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_sealed{false};

void fault_hook(std::string_view message, const std::source_location& where) {
  log_panic(g_sealed.load(), message, where);
}

// At most 64 frames. When backtrace_symbols returns null, each frame prints as "?".
std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) out.append("  ").append(names ? names[i] : "?").append("\n");
  std::free(names);
  return out;
}

}  // namespace

// Splits on commas. The loop runs while start <= size, so a trailing empty entry is still visited,
// and start becomes size + 1 to stop. For "info, x=loud ,=debug,,a[span]=trace" the entries are
// "info", "x=loud", "=debug", "", "a[span]=trace": the empty one is skipped silently and the other
// three bad ones each give a notice.
LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* notices) {
  LogFilter f;
  auto notice = [&](std::string_view entry, std::string_view why) {
    if (notices) notices->push_back("ignoring the log directive \"" + std::string(entry) + "\": " + std::string(why));
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view entry =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry.find_first_of("[]{}") != std::string_view::npos) {
      notice(entry, "span filters are not supported");
      continue;
    }
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A bare level gets an empty target, which prefixes every target. A bare word that is not a
      // level becomes a target kept at Trace, so "morvel_vault" keeps everything under it.
      if (auto level = parse_level(entry)) f.directives_.push_back({"", *level});
      else f.directives_.push_back({std::string(entry), static_cast<int>(Level::Trace)});
      continue;
    }
    std::string_view target = trim_ascii(entry.substr(0, eq));
    auto level = parse_level(trim_ascii(entry.substr(eq + 1)));
    if (target.empty()) notice(entry, "the target is empty");
    else if (!level) notice(entry, "unknown level");
    else f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

// Longest prefix wins. Because of >=, the later of two equal-length targets wins. Matching is
// plain string prefix, so "morvel" also matches "morvel_agent". For
// "morvel_agent=error,morvel_agent::index=trace" and target "morvel_agent::presence", only the
// first matches, so Warn is dropped.
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  // No matching directive means nothing is kept, so an empty filter text disables every event.
  return best && static_cast<int>(level) <= best->level;
}

std::string choose_filter_text(std::string_view option_filter, const char* morvel_log_env) {
  // A MORVEL_LOG that is set but not valid UTF-8 falls back to the option's text.
  if (morvel_log_env && is_valid_utf8(morvel_log_env)) return morvel_log_env;
  return std::string(option_filter);
}

bool sealing_switch(const char* env_value) { return env_value && std::string_view(env_value) == "1"; }

// Splits the time into whole seconds and microseconds. For times before the epoch the remainder is
// negative, so one second is borrowed: -1 µs gives secs -1 and frac 999999, which prints as
// …23:59:59.999999Z. Years outside 0–9999 print "<unknown time>".
std::string format_log_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                            std::string_view message, const std::vector<Field>& fields) {
  std::string line;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  if (frac < 0) frac += 1'000'000, --secs;
  std::tm tm{};
  char buf[64];
  if (gmtime_r(&secs, &tm) && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    line += buf;
  } else {
    line += "<unknown time>";
  }
  std::string_view name = level_name(level);
  line += ' ';
  // Right-aligns the level in five columns: "INFO" and "WARN" get one extra space, so two spaces
  // separate them from the time.
  line.append(5 - name.size(), ' ');
  line.append(name).append(" ").append(target).append(": ").append(message);
  for (const Field& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  line += '\n';
  return line;
}

// The time must match the shape digit for digit, with '0' standing for any digit. Any number of
// spaces may follow, then a level name and a space.
bool begins_as_log_line(std::string_view text) {
  constexpr std::string_view kTimeShape = "0000-00-00T00:00:00.000000Z", kUnknownTime = "<unknown time>";
  const auto fits_shape = [](char shape, char c) { return shape == '0' ? c >= '0' && c <= '9' : c == shape; };
  if (text.starts_with(kUnknownTime)) {
    text.remove_prefix(kUnknownTime.size());
  } else if (text.size() >= kTimeShape.size() &&
             std::equal(kTimeShape.begin(), kTimeShape.end(), text.begin(), fits_shape)) {
    text.remove_prefix(kTimeShape.size());
  } else {
    return false;
  }
  while (text.starts_with(' ')) text.remove_prefix(1);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (text.starts_with(std::string(level_name(level)) + " ")) return true;
  return false;
}

// Decodes lossily and scrubs before taking the lock, so the lock covers only the writes. Partial
// writes continue with the rest and EINTR retries. EBADF, a closed standard error, counts as done.
Result<void> write_stderr_scrubbed(std::string_view bytes) {
  std::string text = scrub_text(utf8_lossy(bytes));
  std::lock_guard lock(stderr_lock());
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return {};
    if (n < 0) return fail(std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string panic_report(bool sealed, std::string_view message, const std::source_location& where) {
  if (message.empty()) message = "a panic with no message";
  // The sealed form carries only the message: no thread name, location or backtrace.
  if (sealed) return "panicked: " + std::string(message) + "\n";
  std::string report = "thread '" + thread_name() + "' panicked at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                       std::string(message) + "\n";
  const char* bt = std::getenv("MORVEL_BACKTRACE");
  if (bt && std::string_view(bt) == "1") report += backtrace_text() + "\n";
  return report;
}

void log_panic(bool sealed, std::string_view message, const std::source_location& where) {
  (void)write_stderr_scrubbed(panic_report(sealed, message, where));
}

Logger::Logger(LogFilter filter, bool sealed, std::unique_ptr<LogFileSink> file)
    : filter_(std::move(filter)), sealed_(sealed), file_(std::move(file)) {}
Logger::~Logger() = default;

// Formats only when a full line is needed: without sealing for stderr, or when a file exists. With
// sealing and no file the line stays empty. Warnings and errors then reach stderr as "LEVEL
// target: message", without time or fields. The file gets the full line in either mode, since the
// sink seals it itself.
void Logger::log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!filter_.enabled(level, target)) return;
  std::string line;
  if (!sealed_ || file_) line = format_log_line(std::chrono::system_clock::now(), level, target, message, fields);
  if (!sealed_) {
    (void)write_stderr_scrubbed(line);  // a failed standard error has nowhere to report to
  } else if (level == Level::Error || level == Level::Warn) {
    (void)write_stderr_scrubbed(std::string(level_name(level)) + " " + std::string(target) + ": " +
                                std::string(message) + "\n");
  }
  if (file_) {
    // A failed file write loses that line; the path and error go to stderr instead.
    if (auto written = file_->write_log_line(line); !written)
      (void)write_stderr_scrubbed("a log line could not be written to " + file_->path().string() + ": " +
                                  written.error().text() + "\n");
  }
}

// Stores the new pointer and keeps ownership of every logger ever installed, under one lock. A
// thread that loaded the old pointer can therefore finish its call. Both statics live on the heap
// and are never freed.
void install_logger(std::unique_ptr<Logger> logger) {
  // An earlier logger may still be in use on another thread; it is kept.
  // Never destroyed: threads the agent does not join may log while it exits.
  static auto& installed = *new std::vector<std::unique_ptr<Logger>>;
  static auto& m = *new std::mutex;
  std::lock_guard lock(m);
  g_logger.store(logger.get());
  installed.push_back(std::move(logger));
}

namespace {
// The filter chosen by init_logging, kept for the logger that attach_log_file
// installs with the file.
std::optional<LogFilter> g_filter;
}  // namespace

// Notices are written straight to stderr because no logger exists yet. g_sealed and g_filter are
// set before the hook and logger that read them are installed.
void init_logging(std::string_view option_filter) {
  std::vector<std::string> notices;
  LogFilter filter = LogFilter::parse(choose_filter_text(option_filter, std::getenv("MORVEL_LOG")), &notices);
  for (const std::string& n : notices) (void)write_stderr_scrubbed(n + "\n");
  const bool sealed = sealing_switch(std::getenv("MORVEL_SEAL_LOGS"));
  g_sealed.store(sealed);
  g_filter = filter;
  set_fault_hook(fault_hook);
  install_logger(std::make_unique<Logger>(std::move(filter), sealed, nullptr));
  // Every module's events, through core/log.h, reach the installed logger.
  set_log_sink({log_enabled, [](Level level, std::string_view target, std::string_view message,
                                const std::vector<Field>& fields) {
                  if (Logger* logger = g_logger.load()) logger->log(level, target, message, fields);
                }});
}

void attach_log_file(const std::optional<std::string>& logs_folder, vault::SecretStore& store) {
  // Does nothing without a logs folder, or when init_logging has not run and g_filter is empty.
  if (!logs_folder || !g_filter) return;
  const bool sealed = g_sealed.load();
  auto file = open_log_file(*logs_folder, sealed, &store);
  if (!file) {
    // On failure the warning goes through the already installed stderr logger, and no file logger
    // is installed.
    log_event(Level::Warn, log_target::kLogging, "no log file, logging to stderr only",
              {field_error("error", file.error()), field("sealed", sealed)});
    return;
  }
  auto sink = std::make_unique<LogFileSink>(std::move(*file));
  // The path is copied before the sink is moved into the Logger.
  const std::string file_path = sink->path().string();
  install_logger(std::make_unique<Logger>(*g_filter, sealed, std::move(sink)));
  log_event(Level::Info, log_target::kLogging, "logging to file",
            {field_display("file", file_path), field("sealed", sealed)});
}

bool log_enabled(Level level, std::string_view target) {
  Logger* logger = g_logger.load();
  // False before any logger is installed.
  return logger && logger->enabled(level, target);
}

}  // namespace morvel::agent
