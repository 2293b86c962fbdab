#include "agent/startup/services.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "agent/serve/requests.h"
#include "cloud/session.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"
#include "vault/vault_store.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of this process's threads as the system shows them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// A library in a temporary folder, with the environment the services start
// in, and the secret store they are handed.
struct TestLibrary {
  TestLibrary() {
    options.index = dir.file("data/index.db");
    options.cache = dir.file("data/cache");
    options.models = dir.file("data/models");
  }

  morvel::testing::ScopedEnv keyring{"MORVEL_KEYRING", "0"};
  morvel::testing::ScopedEnv power{"MORVEL_POWER", "mains"};
  morvel::testing::TempDir dir;
  morvel::testing::ScopedEnv decode{"MORVEL_DECODE", dir.file("no-decoder")};
  AgentOptions options;
  std::shared_ptr<vault::SecretStore> secrets = vault::new_vault_store(dir.file("data"));
};

// Start-up's services over a library in a temporary folder, in stdio mode on
// pipes, then the request loop, a "quit", and the one way to stop.
TEST(RunningServices, StopEndsEveryServiceAndJoinsEveryThreadItOwns) {
  TestLibrary lib;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);

  auto library = prepare_library(lib.options);
  ASSERT_TRUE(library) << library.error().text();
  auto running = start_services(lib.options, std::move(*library), std::nullopt, lib.secrets, StdioStreams{in[0], out[1]});
  ASSERT_TRUE(running) << running.error().text();

  // Each thread names itself as it starts.
  const std::multiset<std::string> owned = {"indexer", "idle-release", "upkeep", "writer"};
  const auto all_running = [&] {
    auto names = thread_names();
    for (const auto& name : owned)
      if (names.count(name) != 1) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!all_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  auto started = thread_names();
  for (const auto& name : owned) EXPECT_EQ(started.count(name), 1u) << name << " is not running";

  std::thread loop([&] { EXPECT_TRUE(run_requests(running->services, std::move(running->requests))); });
  const std::string quit = "{\"id\":1,\"method\":\"quit\"}\n";
  ASSERT_EQ(::write(in[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  loop.join();
  running->stop();

  auto left = thread_names();
  for (const auto& name : owned) EXPECT_EQ(left.count(name), 0u) << name << " was not joined";
  // The writer wrote every line before it ended: the reply, then "quitting",
  // then nothing, as its end of the pipe is closed.
  ::close(out[1]);
  std::string written;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<size_t>(n));
  EXPECT_NE(written.find("{\"id\":1,\"result\":null}\n{\"event\":\"quitting\",\"data\":null}\n"), std::string::npos)
      << written;
  running->stop();  // a second stop does nothing
  ::close(in[1]);
  ::close(out[0]);
}

// The cloud thread is not joined: a job in hand that waits on a silent
// service must hold neither stop() nor the writer, whose channel the
// account's events also use.
TEST(RunningServices, StopDoesNotWaitForTheCloudJobInHand) {
  cloud::testing::FakeCloud fake;
  fake.add_account("ada@example.com");
  cloud::testing::CannedAnswer silent;
  silent.delay = 50s;
  fake.script("GET", "/v1/account/me", silent);

  morvel::testing::ScopedEnv cloud_url("MORVEL_CLOUD_URL", fake.base_url());
  TestLibrary lib;
  auto library = prepare_library(lib.options);
  ASSERT_TRUE(library) << library.error().text();
  // A kept session: the account starts signed in and refreshes at once.
  cloud::keep_session(*lib.secrets, cloud::testing::session_at(fake, "ada@example.com"));

  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto running = start_services(lib.options, std::move(*library), std::nullopt, lib.secrets, StdioStreams{in[0], out[1]});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(fake.wait_for([](const auto& r) { return r.path == "/v1/account/me"; }, 20s))
      << "the refresh was not sent";

  std::thread loop([&] { EXPECT_TRUE(run_requests(running->services, std::move(running->requests))); });
  const std::string quit = "{\"id\":1,\"method\":\"quit\"}\n";
  ASSERT_EQ(::write(in[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  loop.join();
  auto stopped = std::async(std::launch::async, [&] { running->stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop() waited for the cloud thread";
  stopped.wait();
  ::close(in[1]);
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace morvel::agent
