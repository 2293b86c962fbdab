// The built agent keeps what it knows to itself on this computer: a crash
// leaves no core file with its keys in it, and under the loosest umask every
// folder and file it makes in the data folder is still the account's alone.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/agent_env.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "scan/testing/images.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAgent = MORVEL_AGENT_BINARY;

// Runs `argv` through the shell after `setup` (a umask, a core size limit)
// in the folder `cwd`, with the agent's usual test environment.
Process start_in(const fs::path& cwd, const std::string& setup, std::vector<std::string> argv,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "cd \"$0\" && " + setup + " && exec \"$@\"", cwd.string()};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  testing::isolate_agent(o, (cwd / "no-decoder").string(), std::move(env));
  auto p = Process::spawn(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return std::move(*p);
}

std::vector<std::string> agent_args(const fs::path& data) {
  return {kAgent, "--index", (data / "index.db").string(), "--cache", (data / "cache").string(),
          "--models", (data / "models").string(), "--logs", (data / "logs").string()};
}

// Sends one request and gives its reply, passing over the events before it.
std::optional<Json> request(Process& agent, int id, const std::string& method, const Json& params = nullptr) {
  Json line = {{"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = params;
  if (!agent.write(line.dump() + "\n")) return std::nullopt;
  while (auto read = agent.read_line(std::chrono::steady_clock::now() + 60s)) {
    if (!*read) break;
    Json j = Json::parse(**read, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j;
  }
  return std::nullopt;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a crash left in `folder`: whether the parent was told of a core, and
// whether any file there holds `secret`.
struct Crash {
  bool core_dumped = false;
  bool secret_in_a_file = false;
  std::vector<std::string> files;
};

Crash crash(Process& process, const fs::path& folder, const std::string& secret) {
  Crash c;
  EXPECT_TRUE(process.kill(SIGSEGV));
  const ExitStatus status = process.wait();
  EXPECT_EQ(status.signal, SIGSEGV) << status.text();
  c.core_dumped = status.core_dumped;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    c.files.push_back(entry.path().filename().string());
    if (!secret.empty() && file_text(entry.path()).find(secret) != std::string::npos) c.secret_in_a_file = true;
  }
  return c;
}

TEST(AgentPrivateData, ACrashedAgentLeavesNoCoreHoldingItsKeys) {
  morvel::testing::TempDir control_dir, crash_dir, data;
  // Whether this system writes a core where the crashed program runs.
  Process control = start_in(control_dir.path(), "ulimit -c unlimited", {"/bin/sh", "-c", "echo up && exec sleep 60"});
  ASSERT_TRUE(control.read_line(std::chrono::steady_clock::now() + 60s)) << "the stand-in did not start";
  const Crash plain = crash(control, control_dir.path(), "");
  if (!plain.core_dumped || plain.files.empty())
    GTEST_SKIP() << "this system writes no core into a crashed program's folder (its core pattern or limits)";

  Process agent = start_in(crash_dir.path(), "ulimit -c unlimited", agent_args(data.path()));
  auto first = agent.read_line(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(first && *first) << "the agent did not start";
  const Json vault = Json::parse(**first);
  ASSERT_EQ(vault["event"], "vault") << **first;
  const std::string hex = vault["data"]["thumbnailKey"];
  std::string key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(key.size(), 32u);
  ASSERT_TRUE(request(agent, 1, "status")) << "the agent is up and serving";

  const Crash crashed = crash(agent, crash_dir.path(), key);
  EXPECT_FALSE(crashed.core_dumped);
  EXPECT_TRUE(crashed.files.empty()) << crashed.files.front();
  EXPECT_FALSE(crashed.secret_in_a_file) << "a core holds the thumbnail key";
}

// The index's name, its cache's names (the photos' content hashes), its logs
// and its keys: none of them for another account to read or list, whatever
// umask the agent was started with; what an earlier version left open to
// every account is not used.
TEST(AgentPrivateData, UnderAUmaskOfZeroTheDataFolderIsTheAccountsAlone) {
  morvel::testing::TempDir dir;
  const fs::path data = dir.path() / "home" / "data";
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(photos);
  scan::testing::magick({"-size", "900x600", "xc:rgb(230,20,20)", (photos / "red.jpg").string()});

  Process agent = start_in(dir.path(), "umask 000", agent_args(data), {{"MORVEL_SEAL_LOGS", "1"}});
  int id = 1;
  auto added = request(agent, ++id, "addFolder", {{"path", photos.string()}});
  ASSERT_TRUE(added && added->contains("result")) << (added ? added->dump() : "no reply");
  Json status;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto reply = request(agent, ++id, "status");
    ASSERT_TRUE(reply && reply->contains("result"));
    status = (*reply)["result"];
    if (status["indexed"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status["indexed"], 1) << status.dump();
  // While it runs the index's -wal and -shm files are there too.
  std::vector<std::string> wrong;
  auto look = [&] {
    for (auto it = fs::recursive_directory_iterator(dir.path() / "home"); it != fs::recursive_directory_iterator();
         ++it) {
      const auto st = it->symlink_status();
      const auto mode = st.permissions() & fs::perms::all;
      const bool folder = st.type() == fs::file_type::directory;
      const auto want = folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
      if (mode != want) wrong.push_back(fs::relative(it->path(), dir.path()).string());
    }
  };
  look();
  EXPECT_TRUE(fs::exists(data / "index.db-wal"));
  ASSERT_TRUE(agent.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto rest = agent.read_all(30s);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->status.success()) << rest->err;
  look();
  if ((fs::status(dir.path() / "home").permissions() & fs::perms::all) != fs::perms::owner_all)
    wrong.push_back("home");
  EXPECT_TRUE(wrong.empty()) << "not owner-only: " << Json(wrong).dump();
  for (const char* made : {"index.db", "library.key", "cache", "logs/agent.log", "logs/log.pub"})
    EXPECT_TRUE(fs::exists(data / made)) << made;

  // The index as an earlier version left it, open to others to read, is
  // the agent's own file and is narrowed. The cache, the logs and the models
  // (with the runtime's folder) open to every account are refused, each
  // named, and left as they are: the agent cannot tell they are its own, and
  // a folder the person gave it is not its to narrow.
  fs::create_directories(data / "models" / "runtime");
  std::ofstream(data / "models" / "runtime" / "notes.txt") << "left by an earlier version\n";
  const fs::perms notes_mode =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(data / "models" / "runtime" / "notes.txt", notes_mode);
  for (const char* folder : {"cache", "logs", "models", "models/runtime"}) fs::permissions(data / folder, fs::perms::all);
  fs::permissions(data / "index.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  // Unsealed, so that standard error carries the warnings' fields.
  Process again = start_in(dir.path(), "umask 000", agent_args(data));
  ASSERT_TRUE(request(again, 1, "status"));
  ASSERT_TRUE(again.write("{\"id\":1000,\"method\":\"quit\"}\n"));
  auto second = again.read_all(30s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->status.success()) << second->err;
  EXPECT_EQ(fs::status(data / "index.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const char* folder : {"cache", "logs", "models", "models/runtime"})
    EXPECT_EQ(fs::status(data / folder).permissions(), fs::perms::all) << folder;
  EXPECT_EQ(fs::status(data / "models" / "runtime" / "notes.txt").permissions(), notes_mode);
  for (const char* folder : {"cache", "logs"})
    EXPECT_NE(second->err.find((data / folder).string() + ": other accounts can write to it"), std::string::npos)
        << folder << " is not named: " << second->err;
}

}  // namespace
}  // namespace morvel::agent
