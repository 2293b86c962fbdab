// The name this system goes by towards the cloud service, in this computer's
// registration with the account: one of "linux", "macos" and "windows".
#pragma once

#include <string_view>

namespace morvel::platform {

inline constexpr std::string_view kSystemName = "linux";

}  // namespace morvel::platform
