// The power watcher: the one writer of the pace in `IndexControl`. The pace
// follows whether the computer runs on battery (the system's power source,
// polled every 30 s; the window's reports; or pinned by MORVEL_POWER) and
// whether the user is interacting with the window.
//
//   auto power = start_power_watch(control);            // at start-up
//   Pace p = update_pace(*power, on_battery, interacting);  // "conditions"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/index_control.h"

namespace morvel::agent {

// How the battery state is learnt, from MORVEL_POWER compared exactly:
// "mains", "battery", "window"; anything else, or unset, is the system.
enum class PowerMode { PinnedMains, PinnedBattery, Window, System };
PowerMode power_mode_from(const char* morvel_power);

struct PowerState {
  std::shared_ptr<IndexControl> control;
  std::mutex lock;  // guards the three fields below and every write of the pace
  std::optional<bool> own_battery;  // the agent's own reading; unset: the window's report decides
  bool window_on_battery = false;
  bool interacting = false;
};

struct PowerWatchOptions {
  std::function<bool()> read_power_source;  // default: the system's power supplies
  std::chrono::nanoseconds poll{std::chrono::seconds(30)};
};

// Chooses the mode, takes the first reading, applies the pace and, in the
// system mode, starts the detached thread "power". Never fails.
std::shared_ptr<PowerState> start_power_watch(std::shared_ptr<IndexControl> control, PowerWatchOptions options = {});

// The window's report ("conditions"): stores it, recomputes the pace and
// gives the pace in force, changed or not.
Pace update_pace(PowerState& state, bool on_battery, bool interacting);

}  // namespace morvel::agent
