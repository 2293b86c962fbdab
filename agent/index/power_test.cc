/*
 * Tests how MORVEL_POWER is parsed and which pace each mode produces, driving `update_pace` as the
 * window would. In system mode a fake power source is polled every 5 ms. The fixture sets or
 * clears the variable before each start and clears it in TearDown so it cannot leak into later
 * tests. Logs are captured under the power target to count the pace changes.
 */
#include "agent/index/power.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;

TEST(PowerTest, ThePowerVariableIsComparedExactly) {
  // Case and a leading space both fall back to the system mode, as do an unknown value and an
  // unset variable.
  const std::vector<std::pair<const char*, PowerMode>> cases = {
      {"mains", PowerMode::PinnedMains}, {"battery", PowerMode::PinnedBattery}, {"window", PowerMode::Window},
      {"Window", PowerMode::System},     {" window", PowerMode::System},        {"yes", PowerMode::System},
      {nullptr, PowerMode::System},
  };
  for (auto [value, mode] : cases) EXPECT_EQ(power_mode_from(value), mode) << (value ? value : "unset");
}

class PowerWatchTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("MORVEL_POWER"); }
  std::shared_ptr<PowerState> start(const char* mode, PowerWatchOptions options = {}) {
    if (mode) ::setenv("MORVEL_POWER", mode, 1);
    else ::unsetenv("MORVEL_POWER");
    return start_power_watch(control, std::move(options));
  }
  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  testing::LogCapture log{"morvel_agent::power"};
};

TEST_F(PowerWatchTest, TheWindowModeFollowsTheWindowsReports) {
  auto power = start("window");
  // Full at the start without any "indexing pace" line: the two lines counted below come from
  // Gentle and then Yield, so Full must be the control's initial pace.
  EXPECT_EQ(control->current_pace(), Pace::Full);
  EXPECT_EQ(log.with_message("the agent reads the power source")[0].field("source"), "window");
  EXPECT_EQ(log.with_message("the agent reads the power source")[0].field("on_battery"), "none");
  EXPECT_EQ(update_pace(*power, true, false), Pace::Gentle);
  EXPECT_EQ(update_pace(*power, true, true), Pace::Yield);
  EXPECT_EQ(control->current_pace(), Pace::Yield);
  EXPECT_EQ(log.with_message("indexing pace").size(), 2u);
  // Repeating the same report returns Yield again without logging.
  EXPECT_EQ(update_pace(*power, true, true), Pace::Yield);
  EXPECT_EQ(log.with_message("indexing pace").size(), 2u) << "an unchanged pace logs nothing";
}

TEST_F(PowerWatchTest, PinnedToBatteryIgnoresTheWindowsBattery) {
  auto power = start("battery");
  // Pinned to battery, the pace starts Gentle and is logged once, with the battery attributed to
  // the agent.
  EXPECT_EQ(control->current_pace(), Pace::Gentle);
  auto first = log.with_message("indexing pace");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].field("battery_from"), "agent");
  // The window's report of mains is overruled by the pinned reading; interaction still forces
  // Yield and releases back to Gentle.
  EXPECT_EQ(update_pace(*power, false, false), Pace::Gentle);
  EXPECT_EQ(update_pace(*power, false, true), Pace::Yield);
  EXPECT_EQ(update_pace(*power, false, false), Pace::Gentle);
}

TEST_F(PowerWatchTest, PinnedToMainsStartsFull) {
  auto power = start("mains");
  EXPECT_EQ(control->current_pace(), Pace::Full);
  // Full equals the initial pace, so nothing is logged; a later window report of battery changes
  // nothing.
  EXPECT_TRUE(log.with_message("indexing pace").empty());
  EXPECT_EQ(update_pace(*power, true, false), Pace::Full);
}

TEST_F(PowerWatchTest, TheSystemModePollsThePowerSource) {
  auto battery = std::make_shared<std::atomic<bool>>(false);
  PowerWatchOptions options;
  options.read_power_source = [battery] { return battery->load(); };
  options.poll = 5ms;
  auto power = start(nullptr, options);
  EXPECT_EQ(log.with_message("the agent reads the power source")[0].field("source"), "system");
  // The first reading, false, outranks the window's true.
  EXPECT_EQ(update_pace(*power, true, false), Pace::Full) << "the agent's own reading wins";
  battery->store(true);
  // Waits for the 5 ms poller to see the change and reapply the pace.
  ASSERT_TRUE(log.wait_for("the power source changed"));
  ASSERT_TRUE(log.wait_for("indexing pace"));
  EXPECT_EQ(control->current_pace(), Pace::Gentle);
}

}  // namespace
}  // namespace morvel::agent
