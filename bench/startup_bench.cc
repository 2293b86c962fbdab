// Times the agent's start-up and stop as a client sees them: from starting
// the `morvel-agent` program in stdio mode to the reply of its first request,
// and from the reply to "quit" to the process's end, with an empty library
// and with a synthetic encrypted index of many photos.
//
//   startup_bench [photos] [rounds]      (defaults 100000 and 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_index.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Round {
  double first_reply = 0;  // seconds from starting the agent to its first reply
  double exit = 0;         // seconds from the reply to "quit" to the process's end
};

// Reads lines until the reply to `id`.
void read_reply(morvel::Process& child, int id) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    auto line = must(child.read_line());
    if (!line) die("the agent ended before it answered");
    if (line->rfind(head, 0) == 0) return;
  }
}

Round one_round(const std::string& agent, const fs::path& data) {
  morvel::SpawnOptions o;
  o.argv = {agent, "--index", (data / "index.db").string(), "--cache", (data / "cache").string(), "--models",
            (data / "models").string(), "--log-level", "error"};
  o.stdin_mode = morvel::Stdio::Pipe;
  o.stdout_mode = morvel::Stdio::Pipe;
  o.stderr_mode = morvel::Stdio::Null;
  o.set_env = {{"MORVEL_KEYRING", "0"}, {"MORVEL_POWER", "mains"}, {"MORVEL_DECODE", (data / "none").string()}};
  Round round;
  const auto start = Clock::now();
  auto child = must(morvel::Process::spawn(o));
  must(child.write("{\"id\":1,\"method\":\"status\"}\n"));
  read_reply(child, 1);
  round.first_reply = std::chrono::duration<double>(Clock::now() - start).count();
  must(child.write("{\"id\":2,\"method\":\"quit\"}\n"));
  read_reply(child, 2);
  const auto answered = Clock::now();
  auto rest = must(child.read_all(std::chrono::seconds(60)));
  round.exit = std::chrono::duration<double>(Clock::now() - answered).count();
  if (!rest.status.success()) die("the agent ended with " + rest.status.text());
  return round;
}

void report(const char* name, int64_t photos, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-8s photos=%lld rounds=%zu min=%.4f median=%.4f max=%.4f seconds\n", name,
              static_cast<long long>(photos), times.size(), times.front(), times[times.size() / 2], times.back());
}

// The rounds' start-up figures under `name`, their exit figures under "exit".
void run_rounds(const char* name, int64_t photos, int rounds, const std::string& agent, const fs::path& data) {
  std::vector<double> first, exit;
  for (int i = 0; i < rounds; ++i) {
    const Round r = one_round(agent, data);
    first.push_back(r.first_reply);
    exit.push_back(r.exit);
  }
  report(name, photos, first);
  report("exit", photos, exit);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("cores=%u\n", std::thread::hardware_concurrency());
  const int64_t photos = argc > 1 && std::atoll(argv[1]) > 0 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 5;
  const std::string agent = MORVEL_AGENT_BINARY;
  const fs::path root = fs::temp_directory_path() / ("morvel-startup-bench-" + std::to_string(::getpid()));

  // The first start of an empty library makes its index; the rounds after it
  // open one that exists, as every later start does.
  const fs::path empty = root / "empty";
  must(morvel::bench::make_agent_library(empty));
  std::printf("first    photos=0 seconds=%.4f (creates the index)\n", one_round(agent, empty).first_reply);
  run_rounds("empty", 0, rounds, agent, empty);

  const fs::path full = root / "full";
  const auto key = must(morvel::bench::make_agent_library(full));
  const auto t = Clock::now();
  must(morvel::bench::build_synthetic_index(full / "index.db", key, photos));
  std::printf("build    photos=%lld seconds=%.3f\n", static_cast<long long>(photos),
              std::chrono::duration<double>(Clock::now() - t).count());
  run_rounds("library", photos, rounds, agent, full);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
