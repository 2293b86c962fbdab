/*
 * Tests the window presence logic against a fake window program: a shell script that appends one
 * line per start to a "starts" file, plus a channel that captures emitted event lines. Each test
 * calls surface_window, prepare_window, stand_down_window and window_connected in sequence. It
 * flips the `connected` flag, which the role query reads, to make a window arrive or leave. It
 * then checks the recorded starts, the events sent and the captured log records. The hand-off
 * tests lay out a fake agent in "bin" and a fake application in "Helpers".
 */
#include "agent/companion/presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "agent/testing/fake_program.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/window_launcher.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using proto::Json;
using testing::LogCapture;
using testing::read_lines;
using testing::wait_for_lines;
using testing::write_program;

// A fake window program that notes each start (what it was given, and
// whether ELECTRON_RUN_AS_NODE reached it) and exits.
class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ELECTRON_RUN_AS_NODE", "1", 1);
    starts = dir.file("starts");
    // Each start appends one line, e.g. "unset --x --prepared" for a prepared start with the
    // window argument "--x".
    window = write_program(dir.file("window"), "echo \"${ELECTRON_RUN_AS_NODE-unset} $*\" >> " + starts);
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    out_rx = std::move(rx);
    // The role query answers true only for "window" and only while `connected` is set.
    presence = std::make_unique<Presence>(
        tx, [this](std::string_view role) { return role == "window" && connected.load(); }, window,
        std::vector<std::string>{"--x"});
  }
  void TearDown() override { ::unsetenv("ELECTRON_RUN_AS_NODE"); }

  // Drains without waiting, so it returns only lines already sent.
  std::vector<std::string> lines_out() {
    std::vector<std::string> out;
    while (auto l = out_rx.try_recv()) out.push_back(l->text);
    return out;
  }

  morvel::testing::TempDir dir;
  LogCapture log{"morvel_agent::presence"};
  std::string starts, window;
  std::atomic<bool> connected{false};
  proto::OutputReceiver out_rx;
  std::unique_ptr<Presence> presence;
};

// The second call falls within the restart guard, so it only replaces the pending data. One start
// is recorded and no event is sent until a window connects and receives "b". window_connected
// clears the last start, so the third wish starts the program again at once.
TEST_F(PresenceTest, TwoOpenWindowsWithinTheGuardStartOnceAndTheNewestSurfaces) {
  surface_window(*presence, Json{{"view", "a"}});
  surface_window(*presence, Json{{"view", "b"}});
  EXPECT_EQ(wait_for_lines(starts, 1), std::vector<std::string>{"unset --x"});
  EXPECT_TRUE(lines_out().empty());

  connected = true;
  window_connected(*presence);
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"surface","data":{"view":"b"}})"});

  // The window that connected lifted the guard: once it is gone, a new wish
  // starts the program again at once.
  connected = false;
  surface_window(*presence, nullptr);
  EXPECT_EQ(wait_for_lines(starts, 2).size(), 2u);
  EXPECT_EQ(log.with_message("started the window").size(), 2u);
}

TEST_F(PresenceTest, TheGuardEndsAfterItsTime) {
  // The 80 ms sleep outlasts this 50 ms guard, so the second wish may start the program again.
  presence->restart_guard = 50ms;
  surface_window(*presence, 1);
  std::this_thread::sleep_for(80ms);
  surface_window(*presence, 2);
  EXPECT_EQ(wait_for_lines(starts, 2).size(), 2u);
}

TEST_F(PresenceTest, OpenWindowWhileAWindowIsConnectedSurfacesAtOnce) {
  connected = true;
  surface_window(*presence, Json{{"view", "x"}});
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"surface","data":{"view":"x"}})"});
  // Gives a wrongly started program time to record its start before the file is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(read_lines(starts).empty());
}

// With no window connected, the stand-down is owed rather than sent. The next window to connect
// receives it with empty data.
TEST_F(PresenceTest, APreparedWindowThatIsClosedBeforeConnectingIsSentAway) {
  prepare_window(*presence);
  EXPECT_EQ(wait_for_lines(starts, 1), std::vector<std::string>{"unset --x --prepared"});
  stand_down_window(*presence);
  EXPECT_TRUE(lines_out().empty());
  connected = true;
  window_connected(*presence);
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"standDown","data":{}})"});
}

TEST_F(PresenceTest, SurfaceAfterPrepareOwesNoStandDown) {
  prepare_window(*presence);
  surface_window(*presence, Json{{"view", "y"}});
  stand_down_window(*presence);  // nothing: the surface cleared "started prepared"
  connected = true;
  window_connected(*presence);
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"surface","data":{"view":"y"}})"});
}

// started_prepared was never set, so stand_down_window returns early, and the connected window has
// nothing pending.
TEST_F(PresenceTest, StandDownWithoutPrepareDoesNothing) {
  connected = true;
  stand_down_window(*presence);
  window_connected(*presence);
  EXPECT_TRUE(lines_out().empty());
}

TEST_F(PresenceTest, StdioModeSurfacesAtOnceAndNeverStartsAWindow) {
  // With no role query the client counts as the window: surface emits at once, and prepare_window
  // never starts the program, so stand_down_window finds nothing prepared.
  presence->role_query = nullptr;
  surface_window(*presence, 7);
  prepare_window(*presence);
  stand_down_window(*presence);
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"surface","data":7})"});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(read_lines(starts).empty());
}

// start_window never records a start here, so the guard never blocks, and both wishes warn; the
// newer data replaces the older.
TEST_F(PresenceTest, WithoutAWindowProgramEveryWishWarnsAndTheNewestWaits) {
  presence->window_program.reset();
  surface_window(*presence, 1);
  surface_window(*presence, 2);
  EXPECT_EQ(log.with_message("asked to open a window, and no way to start one was given").size(), 2u);
  connected = true;
  window_connected(*presence);
  EXPECT_EQ(lines_out(), std::vector<std::string>{R"({"event":"surface","data":2})"});
}

// A failed start returns before `started` is set, so it arms no guard.
TEST_F(PresenceTest, AWindowThatWillNotStartIsLoggedAndTheWishWaits) {
  presence->window_program = dir.file("missing-window");
  surface_window(*presence, 3);
  auto failed = log.with_message("the window would not start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  EXPECT_EQ(failed[0].field("exe"), dir.file("missing-window"));
  // No start was recorded, so a working program starts at once.
  presence->window_program = window;
  surface_window(*presence, 4);
  EXPECT_EQ(wait_for_lines(starts, 1).size(), 1u);
}

// The application is looked up in "Helpers" beside the agent's "bin" folder. The script exits with
// 3 when its first argument is "fail", which run_window_app reports as an error with the exit
// status.
TEST(WindowHandoffTest, TheInstalledApplicationRunsWithTheAgentsArguments) {
  morvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "Helpers");
  const auto agent = dir.path() / "bin" / "morvel-agent";
  EXPECT_FALSE(platform::installed_window_app(agent)) << "nothing installed";

  const std::string seen = dir.file("seen");
  const auto app = (dir.path() / "Helpers" / "morvel-ui").string();
  write_program(app, "echo \"$*\" >> " + seen + "\n[ \"$1\" = fail ] && exit 3; exit 0");
  auto found = platform::installed_window_app(agent);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->string(), app);

  EXPECT_TRUE(platform::run_window_app(*found, {}));
  EXPECT_TRUE(platform::run_window_app(*found, {"--logs", "/some/folder"}));
  auto failed = platform::run_window_app(*found, {"fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the window would not open: exit status: 3");
  EXPECT_EQ(read_lines(seen), (std::vector<std::string>{"", "--logs /some/folder", "fail"}));
}

// Only a file at the application's path counts; a directory there is rejected.
TEST(WindowHandoffTest, AFolderInPlaceOfTheApplicationDoesNotCount) {
  morvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Helpers" / "morvel-ui");
  EXPECT_FALSE(platform::installed_window_app(dir.path() / "bin" / "morvel-agent"));
}

}  // namespace
}  // namespace morvel::agent
