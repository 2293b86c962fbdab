/*
 * Routes each event to one process-wide sink reached through an atomic pointer, or formats it to
 * standard error while none is set. A test watcher, guarded by its own mutex and flagged by an
 * atomic, sees every event before the sink's filter. Sinks are kept alive once set, so a thread
 * holding an old pointer can still write through it.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/quote.h"

namespace morvel {
namespace {

std::atomic<const LogSink*> g_sink{nullptr};

std::mutex& watcher_mutex() {
  static std::mutex m;
  return m;
}
LogWatcher& watcher() {
  static LogWatcher w;
  return w;
}
// Spares every event the watcher's lock while no test watches.
std::atomic<bool> g_watching{false};

// Each name is five characters wide so messages line up; the last return covers a value outside
// the enum.
std::string_view padded_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN ";
    case LogLevel::Info: return "INFO ";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO ";
}

void write_stderr(LogLevel level, std::string_view target, std::string_view message,
                  const std::vector<LogField>& fields) {
  std::string line(padded_level_name(level));
  line.append(" ").append(target).append(": ").append(message);
  for (const LogField& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

LogField field(std::string name, double value) {
  char buf[64];
  // %g gives the shorter of the fixed and exponent forms: 0.5 becomes "0.5", 1e20 becomes "1e+20".
  std::snprintf(buf, sizeof buf, "%g", value);
  return {std::move(name), buf};
}

LogField field_text(std::string name, std::string_view value) { return {std::move(name), debug_quoted(value)}; }

LogField field_display(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }

LogField field_error(std::string name, const Error& error) { return {std::move(name), error.text()}; }

void set_log_sink(LogSink sink) {
  // Every sink ever set is kept: another thread may be writing through the
  // one being replaced. Never destroyed: threads the process does not join
  // (sync, the event stream, the account's) may log while it exits.
  static auto& kept = *new std::vector<std::unique_ptr<const LogSink>>;
  static auto& m = *new std::mutex;
  std::lock_guard lock(m);
  if (!sink.write) {
    g_sink.store(nullptr);
    return;
  }
  kept.push_back(std::make_unique<const LogSink>(std::move(sink)));
  g_sink.store(kept.back().get());
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // While a watcher is on, the early filter is skipped so the watcher sees events the sink would
  // drop; otherwise a dropped event never copies its fields into a vector.
  if (!g_watching.load()) {
    const LogSink* sink = g_sink.load();
    if (sink && sink->enabled && !sink->enabled(level, target)) return;
  }
  log_event(level, target, message, std::vector<LogField>(fields));
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               const std::vector<LogField>& fields) {
  if (g_watching.load()) {
    // The watcher runs under the lock, so watch_log waits for a call in progress before replacing
    // it.
    std::lock_guard lock(watcher_mutex());
    if (watcher()) watcher()(level, target, message, fields);
  }
  const LogSink* sink = g_sink.load();
  if (!sink) {
    write_stderr(level, target, message, fields);
    return;
  }
  if (sink->enabled && !sink->enabled(level, target)) return;
  sink->write(level, target, message, fields);
}

void watch_log(LogWatcher w) {
  std::lock_guard lock(watcher_mutex());
  g_watching.store(static_cast<bool>(w));
  watcher() = std::move(w);
}

}  // namespace morvel
