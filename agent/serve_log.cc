#include "agent/serve_log.h"

#include <mutex>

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
  std::lock_guard lock(watcher_lock);
  if (watcher()) watcher()(level, target, message, fields);
}

void watch_serve_log(ServeLogWatcher w) {
  std::lock_guard lock(watcher_lock);
  watcher() = std::move(w);
}

}  // namespace morvel::agent
