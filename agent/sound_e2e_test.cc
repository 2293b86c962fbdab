// The built agent with a sound server of the test's own: the devices it
// shows, a microphone plugged in with pactl reaching the clients within a
// poll, and the real chime and meter helpers trying the devices.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/agent_env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Starts a sound server of its own with one sink and no source, then spawns the built agent with
// piped stdin and stdout, pointed at that server through PULSE_SERVER.
class SoundAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = platform::testing::PulseServer::start(dir_.path() / "pulse", {},
                                                         {{.name = "speakers", .description = "Speakers"}});
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    SpawnOptions o;
    o.argv = {MORVEL_AGENT_BINARY, "--index", dir_.file("data/index.db"), "--cache", dir_.file("data/cache"),
              "--models", dir_.file("data/models")};
    o.stdin_mode = o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    testing::isolate_agent(o, dir_.file("no-decoder"),
                           {{"MORVEL_SPEAK", MORVEL_SPEAK_BINARY},
                            {"MORVEL_VOICE", MORVEL_VOICE_BINARY},
                            {"PULSE_SERVER", server_->address()}});
    // Removed so that a value in the test's own environment cannot reach the agent.
    o.unset_env.push_back("MORVEL_FAKE_SOUND");
    auto agent = Process::spawn(o);
    ASSERT_TRUE(agent) << agent.error().text();
    agent_.emplace(std::move(*agent));
  }
  void TearDown() override {
    // Empty when SetUp stopped at a failed assertion before the agent was spawned.
    if (!agent_) return;
    (void)agent_->write("{\"id\":0,\"method\":\"quit\"}\n");
    // Waits up to 30 s for the agent to finish its output after quit.
    EXPECT_TRUE(agent_->read_all(30s));
  }

  void pactl(std::vector<std::string> args) {
    auto out = server_->pactl(args);
    ASSERT_TRUE(out) << out.error().text();
  }

  // The next line that `wanted` accepts, within 60 s; the lines before it are
  // kept in `passed`.
  Json next(const std::function<bool(const Json&)>& wanted) {
    // One deadline for the whole search, so a stream of unwanted lines cannot stretch it past 60
    // s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto line = agent_->read_line(deadline);
      // A failed read or no line ends the search; the null returned makes the caller's ["result"]
      // or ["data"] yield null rather than throw.
      if (!line || !*line) {
        ADD_FAILURE() << "no such line within 60 s";
        return nullptr;
      }
      // Parsed without exceptions, so a malformed line does not throw here.
      Json j = Json::parse(**line, nullptr, false);
      if (wanted(j)) return j;
      passed.push_back(j);
    }
  }
  Json reply(const std::string& method, const Json& params = nullptr) {
    // Ids rise from 1 with each call, so only this request's answer matches; lines without an id
    // give -1.
    Json line = {{"id", ++id_}, {"method", method}};
    if (!params.is_null()) line["params"] = params;
    EXPECT_TRUE(agent_->write(line.dump() + "\n"));
    // Events that arrive before the answer are kept in passed.
    return next([&](const Json& j) { return j.value("id", -1) == id_; })["result"];
  }
  static std::function<bool(const Json&)> event(const std::string& name, std::function<bool(const Json&)> data) {
    // Captures by value, since the predicate outlives this call.
    return [=](const Json& j) { return j.value("event", "") == name && data(j["data"]); };
  }

  morvel::testing::TempDir dir_;
  std::unique_ptr<platform::testing::PulseServer> server_;
  std::optional<Process> agent_;
  int id_ = 0;
  // Grows across calls to next until a test clears it.
  std::vector<Json> passed;
};

TEST_F(SoundAgentTest, DevicesFollowTheServerAndTheHelpersTryThem) {
  Json status = reply("sound");
  EXPECT_EQ(status["outputs"], (Json{{{"id", "speakers"}, {"name", "Speakers"}}}));
  EXPECT_EQ(status["inputs"], Json::array());
  EXPECT_EQ(status["state"], "absent");

  // A null source stands for a microphone plugged in; the agent must announce the ready state
  // within next's 60 s.
  pactl({"load-module", "module-null-source", "source_name=usb", "description=UsbMic"});
  Json changed = next(event("sound", [](const Json& d) { return d["state"] == "ready"; }));
  EXPECT_EQ(changed["data"]["input"], (Json{{"id", "usb"}, {"name", "UsbMic"}}));

  // The meter records the null source's silence until it is stopped.
  EXPECT_EQ(reply("testMicrophone", {{"on", true}}), (Json{{"testing", true}}));
  Json level = next(event("soundTest", [](const Json& d) { return d.contains("level"); }));
  EXPECT_TRUE(level["data"]["level"].is_number()) << level;
  EXPECT_EQ(reply("testMicrophone", {{"on", false}}), (Json{{"testing", false}}));
  Json meter_end = next(event("soundTest", [](const Json& d) { return d.contains("state"); }));
  EXPECT_EQ(meter_end["data"], (Json{{"kind", "microphone"}, {"state", "done"}}));

  // The chime plays into the null sink.
  passed.clear();
  EXPECT_EQ(reply("testSpeaker"), (Json{{"playing", true}}));
  // Stops at the first soundTest event whose state is not "playing", including one with no state.
  Json chime_end = next(event("soundTest", [](const Json& d) { return d.value("state", "") != "playing"; }));
  EXPECT_EQ(chime_end["data"], (Json{{"kind", "speaker"}, {"state", "done"}}));
  bool played = false;
  // The "playing" event must be among the lines skipped before the end event.
  for (const Json& j : passed) played = played || j == Json{{"event", "soundTest"}, {"data", {{"kind", "speaker"}, {"state", "playing"}}}};
  EXPECT_TRUE(played) << "\"playing\" came before the end";
}

}  // namespace
}  // namespace morvel::agent
