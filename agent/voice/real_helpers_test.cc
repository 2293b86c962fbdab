// The real voice helpers started the way the agent starts them: a helper
// given an option it does not know reports a usage failure, ends and is
// reaped, and what it writes on standard error reaches the log under its
// target.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/log_capture.h"
#include "agent/voice/voice_helpers.h"
#include "core/testing/scoped_env.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kRuntime = fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path();

struct Ended {
  std::vector<proto::Json> events;
  ExitStatus status;
};

// Starts the helper as the agent does and waits for its session to end.
Ended run_helper(const HelperLaunch& launch) {
  auto started = start_helper(launch);
  EXPECT_TRUE(started) << (started ? "" : started.error().error.text());
  if (!started) return {};
  const pid_t pid = started->pid();
  OwnedFd in = started->take_stdin();
  auto done = std::make_shared<std::promise<Ended>>();
  auto ended = done->get_future();
  std::move(*started).run([done](HelperEventReader& events, Process& child) {
    Ended e;
    while (auto event = events.next()) e.events.push_back(event->object);
    e.status = child.wait();
    done->set_value(std::move(e));
  });
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready) << "the helper did not end";
  Ended e = ended.get();
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the helper was not reaped";
  return e;
}

struct Helper {
  const char* variable;
  const char* binary;
  std::optional<std::filesystem::path> (*locate)();
  const char* target;
  bool runtime;  // started with the inference runtime on its library path
};
const Helper kHelpers[] = {
    {"MORVEL_WAKE", MORVEL_WAKE_BINARY, wake_helper_path, "wake", true},
    {"MORVEL_VOICE", MORVEL_VOICE_BINARY, voice_helper_path, "voice", false},
    {"MORVEL_SPEAK", MORVEL_SPEAK_BINARY, speak_helper_path, "speak", true},
};

HelperLaunch launch_of(const Helper& h, std::vector<std::string> args, bool runtime) {
  HelperLaunch launch;
  launch.path = h.locate();
  launch.args = std::move(args);
  if (runtime) launch.runtime = kRuntime;
  launch.target = h.target;
  return launch;
}

TEST(RealHelpers, AnUnknownOptionIsAUsageFailureAndTheHelperIsReaped) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const Helper& h : kHelpers) {
    morvel::testing::ScopedEnv located(h.variable, h.binary);
    const Ended e = run_helper(launch_of(h, {"--no-such-option"}, h.runtime));
    ASSERT_EQ(e.events.size(), 1u) << h.target;
    EXPECT_EQ(e.events[0]["event"], "failed") << h.target;
    EXPECT_EQ(e.events[0]["reason"], "usage") << h.target;
    EXPECT_EQ(e.status.code, 1) << h.target;
  }
}

TEST(RealHelpers, WhatAHelperWritesOnStandardErrorIsLoggedUnderItsTarget) {
  // The wake helper started without the inference runtime on its library
  // path cannot load: the system's loader says so on its standard error, and
  // that line must reach the log as a debug record of target "wake".
  const Helper& wake = kHelpers[0];
  morvel::testing::ScopedEnv located(wake.variable, wake.binary);
  morvel::testing::ScopedEnv bare("LD_LIBRARY_PATH", std::nullopt);
  agent::testing::LogCapture log("wake");
  const Ended e = run_helper(launch_of(wake, {"--no-such-option"}, false));
  EXPECT_TRUE(e.events.empty());
  EXPECT_EQ(e.status.code, 127);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto records = log.events();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Debug);
  EXPECT_NE(records[0].message.find("libonnxruntime"), std::string::npos) << records[0].message;
}

}  // namespace
}  // namespace morvel::agent
