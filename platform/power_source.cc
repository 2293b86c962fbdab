/*
 * Walks each supply folder under the given path, reading only the first line of its type, scope,
 * status and online files. It gathers four flags and decides from them once the walk ends.
 */
#include "platform/power_source.h"

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace morvel::platform {
namespace {

// A missing or unreadable file yields an empty string, which matches no value compared against it.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  return line;
}

bool is_external_supply(std::string_view type) {
  return type == "Mains" || type == "Wireless" || type.starts_with("USB");
}

}  // namespace

bool on_battery(const std::filesystem::path& supplies) {
  std::error_code ec;
  bool external_listed = false;
  bool external_online = false;
  bool own_battery = false;
  bool discharging = false;
  // With an error code, a missing folder ends the loop at once instead of throwing, so the answer
  // is mains.
  for (const auto& entry : std::filesystem::directory_iterator(supplies, ec)) {
    const auto dir = entry.path();
    const std::string type = first_line(dir / "type");
    if (type == "Battery") {
      if (first_line(dir / "scope") == "Device") continue;
      own_battery = true;
      if (first_line(dir / "status") == "Discharging") discharging = true;
    } else if (is_external_supply(type)) {
      external_listed = true;
      if (first_line(dir / "online") == "1") external_online = true;
    }
  }
  // Listed external supplies decide on their own; a battery's status is consulted only when none
  // is listed.
  if (external_listed) return !external_online && own_battery;
  return discharging;
}

}  // namespace morvel::platform
