// The log events of the transports and the request loop go through this one
// door, so tests can watch for them and the logging module sees every one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::agent {

enum class LogLevel { Error, Warn, Info, Debug };
using LogFields = std::vector<std::pair<std::string, std::string>>;

void log_serve(LogLevel level, std::string_view target, std::string_view message,
               const LogFields& fields = {});

// Tests only: also hand every event to `watcher` (nullptr stops).
using ServeLogWatcher = std::function<void(LogLevel, std::string_view target,
                                           std::string_view message, const LogFields&)>;
void watch_serve_log(ServeLogWatcher watcher);

}  // namespace morvel::agent
