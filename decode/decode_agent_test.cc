// The agent's start-up probe run against the built helper: with a helper that
// decodes HEIC, the agent does not turn HEIC away. (It says that HEIC is
// decoded only once decoding through the helpers works.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/testing/agent_env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace morvel::decode {
namespace {

using namespace std::chrono_literals;

TEST(DecodeAgentTest, TheAgentLearnsFromTheBuiltHelperThatHeicDecodes) {
  morvel::testing::TempDir dir;
  SpawnOptions o;
  o.argv = {MORVEL_AGENT_BINARY, "--index", dir.file("data/index.db"), "--cache", dir.file("data/cache"),
            "--models", dir.file("data/models")};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  agent::testing::isolate_agent(o, MORVEL_DECODE_BINARY);
  auto agent = Process::spawn(o);
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(agent->write("{\"id\":1,\"method\":\"quit\"}\n"));
  auto out = agent->read_all(60s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->status.success()) << out->status.text() << "\n" << out->err;
  EXPECT_EQ(out->err.find("HEIC is not decoded"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace morvel::decode
