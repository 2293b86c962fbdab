/*
 * Each serve event goes first to the test watcher, if set, under a mutex. It is then mapped to the
 * logging module's level and logged, with its fields as display fields, when that level and target
 * are enabled.
 */
#include "agent/serve_log.h"

#include <mutex>

#include "agent/logging.h"

namespace morvel::agent {

namespace {
std::mutex watcher_lock;
ServeLogWatcher& watcher() {
  static ServeLogWatcher w;
  return w;
}
}  // namespace

void log_serve(LogLevel level, std::string_view target, std::string_view message,
               const LogFields& fields) {
  {
    std::lock_guard lock(watcher_lock);
    // The watcher runs while watcher_lock is held, so it must not call log_serve or
    // watch_serve_log.
    if (watcher()) watcher()(level, target, message, fields);
  }
  // Debug is the fallback for any remaining level.
  Level to = level == LogLevel::Error  ? Level::Error
             : level == LogLevel::Warn ? Level::Warn
             : level == LogLevel::Info ? Level::Info
                                       : Level::Debug;
  if (!log_enabled(to, target)) return;
  std::vector<Field> f;
  for (const auto& [name, value] : fields) f.push_back(field_display(name, value));
  // The events of the transports and the request loop carry at most three
  // fields.
  switch (f.size()) {
    case 0: log_event(to, target, message); break;
    case 1: log_event(to, target, message, {f[0]}); break;
    case 2: log_event(to, target, message, {f[0], f[1]}); break;
    // Fields past the third are dropped.
    default: log_event(to, target, message, {f[0], f[1], f[2]}); break;
  }
}

void watch_serve_log(ServeLogWatcher w) {
  std::lock_guard lock(watcher_lock);
  watcher() = std::move(w);
}

}  // namespace morvel::agent
