// Whether the computer runs on battery, from the kernel's power-supply class
// (/sys/class/power_supply, one folder per supply with its "type", "online",
// "scope" and "status" files).
#pragma once

#include <filesystem>

namespace morvel::platform {

// Batteries of attached devices (a mouse, a headset: scope "Device") are not
// the computer's and are ignored. When external supplies (Mains, USB*,
// Wireless) are listed, the computer is on battery when none of them is
// online and it has a battery of its own; when none is listed, when one of
// its batteries is discharging. No supply at all (a virtual machine, most
// desktops) is mains.
bool on_battery(const std::filesystem::path& supplies = "/sys/class/power_supply");

}  // namespace morvel::platform
