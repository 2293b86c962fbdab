/*
 * Derives the indexing pace from whether the computer is on battery and whether the user is
 * interacting, and stores it in the shared `IndexControl`. `start_power_watch` picks the mode from
 * MORVEL_POWER, takes the agent's own first reading, and in system mode detaches a thread that
 * polls the power source. `update_pace` feeds in the window's reports. Both paths go through
 * `apply_pace` under the state's lock; it logs and stores the pace only when the pace changes, and
 * the agent's own reading, when set, outranks the window's battery report.
 */
#include "agent/index/power.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/log_targets.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "platform/power_source.h"

namespace morvel::agent {
namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// Runs with the state's lock held.
Pace apply_pace(PowerState& s) {
  // For example, when pinned to battery while the window reports mains, on_battery is true and the
  // pace is Gentle.
  const bool on_battery = s.own_battery.value_or(s.window_on_battery);
  // Interaction outranks battery: interacting always gives Yield, whatever the power source.
  const Pace pace = s.interacting ? Pace::Yield : on_battery ? Pace::Gentle : Pace::Full;
  // An unchanged pace is neither logged nor stored again.
  if (pace != s.control->current_pace()) {
    log_event(LogLevel::Info, log_target::kPower, "indexing pace",
              {{"on_battery", flag(on_battery)},
               {"battery_from", s.own_battery ? "agent" : "window"},
               {"interacting", flag(s.interacting)},
               {"pace", std::string(pace_name(pace))}});
    // Every write happens under the state's lock, so the writes never race with each other.
    s.control->pace.store(static_cast<uint8_t>(pace), std::memory_order_relaxed);
  }
  return pace;
}

// `last` is seeded with the first reading, so only a real change is logged. Each turn sleeps
// before it reads; the loop never ends, and its shared pointer keeps the state alive.
void watch_power(std::shared_ptr<PowerState> state, std::function<bool()> read, std::chrono::nanoseconds poll,
                 bool last) {
  set_thread_name("power");
  while (true) {
    std::this_thread::sleep_for(poll);
    const bool now = read();
    if (now == last) continue;
    log_event(LogLevel::Info, log_target::kPower, "the power source changed", {{"on_battery", flag(now)}});
    {
      std::lock_guard lock(state->lock);
      state->own_battery = now;
      apply_pace(*state);
    }
    last = now;
  }
}

}  // namespace

// Matching is exact and case-sensitive; null or anything unrecognised falls back to the system
// mode.
PowerMode power_mode_from(const char* value) {
  if (!value) return PowerMode::System;
  const std::string_view v(value);
  if (v == "mains") return PowerMode::PinnedMains;
  if (v == "battery") return PowerMode::PinnedBattery;
  if (v == "window") return PowerMode::Window;
  return PowerMode::System;
}

std::shared_ptr<PowerState> start_power_watch(std::shared_ptr<IndexControl> control, PowerWatchOptions options) {
  if (!options.read_power_source) options.read_power_source = [] { return platform::on_battery(); };
  const PowerMode mode = power_mode_from(std::getenv("MORVEL_POWER"));
  auto state = std::make_shared<PowerState>();
  state->control = std::move(control);

  // Stays unset in window mode, so the window's reports decide the battery.
  std::optional<bool> first;
  std::string source = "pinned";
  switch (mode) {
    case PowerMode::PinnedMains: first = false; break;
    case PowerMode::PinnedBattery: first = true; break;
    case PowerMode::Window: source = "window"; break;
    case PowerMode::System:
      source = "system";
      first = options.read_power_source();
      break;
  }
  log_event(LogLevel::Info, log_target::kPower, "the agent reads the power source",
            {{"source", source}, {"on_battery", first ? flag(*first) : "none"}});
  {
    std::lock_guard lock(state->lock);
    state->own_battery = first;
    apply_pace(*state);
  }
  // Only the system mode has a reading to poll, and there `first` is always set, so `*first` is
  // valid.
  if (mode == PowerMode::System) {
    try {
      std::thread(watch_power, state, options.read_power_source, options.poll, *first).detach();
    } catch (const std::system_error& e) {
      log_event(LogLevel::Warn, log_target::kPower, "the power source is not watched, battery comes from the window",
                {{"error", e.what()}});
      // If the thread cannot start, clearing the reading hands the battery to the window's reports
      // from the next `update_pace` on.
      std::lock_guard lock(state->lock);
      state->own_battery.reset();
    }
  }
  return state;
}

// Stores both reports together, then recomputes under the same lock.
Pace update_pace(PowerState& s, bool on_battery, bool interacting) {
  std::lock_guard lock(s.lock);
  s.window_on_battery = on_battery;
  s.interacting = interacting;
  return apply_pace(s);
}

}  // namespace morvel::agent
