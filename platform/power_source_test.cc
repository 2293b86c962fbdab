/*
 * Builds one supply tree per case in a temporary folder, one subfolder per supply with each file
 * holding its text and a newline, and compares on_battery with the expected answer; a missing tree
 * must read as mains.
 */
#include "platform/power_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace morvel::platform {
namespace {

namespace fs = std::filesystem;

// One supply folder: its name and the files it holds.
struct Supply {
  std::string name;
  std::map<std::string, std::string> files;
};

TEST(PowerSourceTest, SupplyTreesReadAsBatteryOrMains) {
  const Supply ac_on{"AC", {{"type", "Mains"}, {"online", "1"}}};
  const Supply ac_off{"AC", {{"type", "Mains"}, {"online", "0"}}};
  const Supply bat_discharging{"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}}};
  // bat_full has no scope file, so it still counts as the computer's own battery.
  const Supply bat_full{"BAT0", {{"type", "Battery"}, {"status", "Full"}}};
  // Scope Device gets this battery ignored even though it is discharging.
  const Supply mouse{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}};
  const Supply usb_on{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}};
  const Supply usb_c_off{"ucsi-source-psy-2", {{"type", "USB_C"}, {"online", "0"}}};
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool on_battery;
  };
  // "a laptop off AC with a mouse" is mains because the mouse battery does not count, leaving no
  // own battery; USB_C matches the USB prefix, and one online USB supply is enough for mains.
  const std::vector<Case> cases = {
      {"no supply at all", {}, false},
      {"AC online", {ac_on, bat_discharging}, false},
      {"AC offline with a battery", {ac_off, bat_full}, true},
      {"AC offline without a battery", {ac_off}, false},
      {"a battery alone, discharging", {bat_discharging}, true},
      {"a battery alone, full", {bat_full}, false},
      {"a desktop with a discharging mouse", {mouse}, false},
      {"a laptop off AC with a mouse", {ac_off, mouse}, false},
      {"a USB supply online", {usb_c_off, usb_on, bat_discharging}, false},
      {"every USB supply offline", {usb_c_off, bat_discharging}, true},
  };
  for (const Case& c : cases) {
    morvel::testing::TempDir dir;
    for (const Supply& s : c.supplies) {
      fs::create_directories(dir.path() / s.name);
      // The trailing newline is what first_line drops, so the compared values match exactly.
      for (const auto& [file, text] : s.files) std::ofstream(dir.path() / s.name / file) << text << "\n";
    }
    EXPECT_EQ(on_battery(dir.path()), c.on_battery) << c.what;
  }
  EXPECT_FALSE(on_battery("/nonexistent/power_supply")) << "a missing class is mains";
}

}  // namespace
}  // namespace morvel::platform
