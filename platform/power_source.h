// Whether the computer runs on battery, from the kernel's power-supply class.
// A computer without any supply (a virtual machine, a desktop without a
// battery) counts as on mains.
#pragma once

#include <filesystem>

namespace morvel::platform {

// True only when no mains supply is online and a battery is discharging.
bool on_battery(const std::filesystem::path& supplies = "/sys/class/power_supply");

}  // namespace morvel::platform
