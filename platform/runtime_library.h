// The file name of the inference runtime's shared library on this system.
// The runtime is loaded at run time from a folder the agent chooses; only the
// name differs between systems.
#pragma once

#include <string_view>

namespace morvel::platform {

inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so";

}  // namespace morvel::platform
