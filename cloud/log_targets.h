// The names the cloud client's log lines are filed under. A file uses these
// rather than its own constant so that two files naming the same target cannot
// drift apart, and files compiled together as one unit do not define the same
// name twice.
#pragma once

#include <string_view>

namespace morvel::cloud::log_target {

inline constexpr std::string_view kAccount = "morvel_cloud::account";
inline constexpr std::string_view kSession = "morvel_cloud::session";
inline constexpr std::string_view kSync = "morvel_cloud::sync";
inline constexpr std::string_view kHttp = "morvel_cloud::http";

}  // namespace morvel::cloud::log_target
