#include "wake/sherpa.h"

#include <string>

namespace morvel::wake {

// Exact match only: any other version string, even a close one, fails with both versions named.
Result<void> check_sherpa_version(std::string_view found) {
  if (found == kSherpaVersion) return {};
  return fail("sherpa-onnx " + std::string(found) + " is installed, but this build declares the interface of " +
              std::string(kSherpaVersion));
}

}  // namespace morvel::wake
