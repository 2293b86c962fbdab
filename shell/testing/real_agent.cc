/*
 * Starts the agent binary in a scratch directory for end-to-end tests, with its index, cache,
 * models and socket all under that directory. The shell environment comes from the given launch
 * and is extended with variables that fix the keyring, power, decoder, voice helper and sound
 * devices. Tests connect as a window client, send numbered JSON requests and read back each
 * result. finish waits for the agent to end and checks its standard error for toolkit complaints.
 */
#include "shell/testing/real_agent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace morvel::shell::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

RealAgent::RealAgent(ShellLaunch launch, const std::vector<std::string>& models) {
  fs::create_directories(dir_.path() / "data/models");
  // Each model name becomes a file under data/models.
  for (const auto& name : models) std::ofstream(dir_.path() / "data/models" / name) << "stand-in";
  socket_ = (dir_.path() / "data/agent.sock").string();
  SpawnOptions o;
  o.argv = {MORVEL_AGENT_BINARY, "--index", dir_.file("data/index.db"), "--cache", dir_.file("data/cache"),
            "--models", dir_.file("data/models"), "--socket", socket_};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  // Standard error is piped so that finish can read what the shell wrote there.
  o.stderr_mode = Stdio::Pipe;
  launch.config(steady_gtk_config(dir_.file("config")));
  // std::tie fills both lists from the pair, and the entries added next go after them.
  std::tie(o.unset_env, o.set_env) = shell_environment(launch);
  o.unset_env.insert(o.unset_env.end(),
                     {"MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_BUNDLED_MODELS", "MORVEL_CLOUD_URL", "MORVEL_VOICE"});
  o.set_env.insert(o.set_env.end(), {{"MORVEL_SHELL", shell_binary()},
                                     {"MORVEL_KEYRING", "0"},
                                     {"MORVEL_POWER", "mains"},
                                     {"MORVEL_DECODE", dir_.file("no-decoder")},
                                     {"MORVEL_VOICE", dir_.file("no-voice-helper")},
                                     // A working microphone, whatever sound server this machine has.
                                     {"MORVEL_FAKE_SOUND", R"({"inputs":[{"id":"mic","name":"Microphone","muted":false}],)"
                                                           R"("outputs":[{"id":"speakers","name":"Speakers","muted":false}]})"}});
  auto agent = Process::spawn(o);
  if (!agent) {
    ADD_FAILURE() << agent.error().text();
    return;
  }
  agent_ = std::move(*agent);
  // lstat is used so that only a socket file, and not a symlink, counts; the wait uses
  // wait_until's default limit.
  const bool listening = wait_until([&] {
    struct stat st {};
    return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  });
  if (!listening) ADD_FAILURE() << "the agent never listened on " << socket_;
}

RealAgent::~RealAgent() = default;

std::unique_ptr<AgentConnection> RealAgent::window_client() {
  // The socket file shows at bind, a moment before the agent listens.
  std::unique_ptr<AgentConnection> client;
  // The assignment inside the lambda keeps the last attempt's result, which is null when every
  // attempt failed.
  wait_until([&] { return (client = connect_client(socket_)) != nullptr; });
  if (!client) {
    ADD_FAILURE() << "cannot connect to " << socket_;
    return client;
  }
  // The reply to this role message is not read here.
  client->send(R"({"id":1,"method":"client","params":{"role":"window"}})");
  return client;
}

Json RealAgent::request(AgentConnection& client, int id, const std::string& method, const Json& params) {
  client.send(Json{{"id", id}, {"method", method}, {"params", params}}.dump());
  // The reply is found by its line prefix; for id 3 that is {"id":3,.
  auto line = client.read_until("{\"id\":" + std::to_string(id) + ",");
  if (!line) return nullptr;
  // Parsing without exceptions turns malformed text into a value that is not an object, so the
  // call returns null Json instead of throwing.
  Json reply = Json::parse(*line, nullptr, false);
  // A reply without "result" also gives null Json.
  return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
}

ProcessOutput RealAgent::finish() {
  if (!agent_) return {};
  // Waits up to 60 s for the agent to end and collects what it wrote.
  auto out = agent_->read_all(std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << "the agent did not end: " << out.error().text();
    return {};
  }
  // The shell it started writes to the agent's standard error.
  EXPECT_EQ(toolkit_complaints(out->err), std::vector<std::string>{}) << "the shell's toolkit complained";
  return *out;
}

}  // namespace morvel::shell::testing
