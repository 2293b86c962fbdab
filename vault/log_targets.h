// The name the vault's log lines are filed under, shared by its files so that
// files compiled together as one unit do not define it twice.
#pragma once

#include <string_view>

namespace morvel::vault::log_target {

inline constexpr std::string_view kVault = "morvel_vault";

}  // namespace morvel::vault::log_target
