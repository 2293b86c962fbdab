// Benchmarks print their own figures: of the log, only warnings and errors.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace morvel::bench {

inline void log_warnings_only() {
  set_log_sink({[](LogLevel level, std::string_view) { return level <= LogLevel::Warn; },
                [](LogLevel, std::string_view target, std::string_view message, const std::vector<LogField>&) {
                  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                               static_cast<int>(message.size()), message.data());
                }});
}

}  // namespace morvel::bench
