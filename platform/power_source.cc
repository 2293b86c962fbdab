#include "platform/power_source.h"

#include <fstream>
#include <string>
#include <system_error>

namespace morvel::platform {
namespace {

std::string first_line(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  return line;
}

}  // namespace

bool on_battery(const std::filesystem::path& supplies) {
  std::error_code ec;
  bool discharging = false;
  for (const auto& entry : std::filesystem::directory_iterator(supplies, ec)) {
    const auto dir = entry.path();
    const std::string type = first_line(dir / "type");
    if (type == "Battery") {
      if (first_line(dir / "status") == "Discharging") discharging = true;
    } else if (first_line(dir / "online") == "1") {
      return false;  // a mains, USB or other external supply is connected
    }
  }
  return discharging;
}

}  // namespace morvel::platform
