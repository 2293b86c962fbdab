/*
 * Renders an Error's chain, either as one line joined by ": " or as the report of several lines
 * printed when a program ends.
 */
#include "core/error.h"

namespace morvel {

std::string Error::text() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string exit_report(const Error& error) {
  std::string out = "Error: " + error.phrase();
  const auto causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (const auto& c : causes) out += "\n    " + c;
  }
  return out;
}

}  // namespace morvel
