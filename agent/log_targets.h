// The names the agent's log lines are filed under, one per part of the agent.
// A file uses these rather than its own constant so that two files naming the
// same target cannot drift apart, and files compiled together as one unit do
// not define the same name twice.
#pragma once

#include <string_view>

namespace morvel::agent::log_target {

inline constexpr std::string_view kAgent = "morvel_agent";
inline constexpr std::string_view kLogging = "morvel_agent::logging";
inline constexpr std::string_view kIndexer = "morvel_agent::indexer";
inline constexpr std::string_view kThumbnailer = "morvel_agent::thumbnailer";
inline constexpr std::string_view kPower = "morvel_agent::power";
inline constexpr std::string_view kWatch = "morvel_agent::watch";
inline constexpr std::string_view kUpkeep = "morvel_agent::upkeep";
inline constexpr std::string_view kPresence = "morvel_agent::presence";
inline constexpr std::string_view kShortcuts = "morvel_agent::shortcuts";
inline constexpr std::string_view kVoice = "morvel_agent::voice";
inline constexpr std::string_view kSpeak = "morvel_agent::speak";
inline constexpr std::string_view kSound = "morvel_agent::sound";
// Model installs are filed with the scanner's other model messages.
inline constexpr std::string_view kModels = "morvel_scan::models";

}  // namespace morvel::agent::log_target
