// The names the scanner's log lines are filed under. A file uses these rather
// than its own constant so that two files naming the same target cannot drift
// apart, and files compiled together as one unit do not define the same name
// twice.
#pragma once

#include <string_view>

namespace morvel::scan::log_target {

inline constexpr std::string_view kWalk = "morvel_scan::walk";
inline constexpr std::string_view kIndex = "morvel_scan::index";
inline constexpr std::string_view kRunner = "morvel_scan::runner";
inline constexpr std::string_view kPlaces = "morvel_scan::places";
inline constexpr std::string_view kFaceGroups = "morvel_scan::faces::group";
// What the scanner does for the agent's indexer is filed with the indexer's
// own lines.
inline constexpr std::string_view kIndexer = "morvel_agent::indexer";

}  // namespace morvel::scan::log_target
