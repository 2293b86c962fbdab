// The agent's memory once it has gone quiet. `morvel-agent` (stdio mode)
// serves an empty library, then a synthetic encrypted index of N photos: once
// indexing is idle it answers the searches of search_bench, a colour browse
// and the timeline, and is then left alone past its quiet spell
// (MORVEL_SEARCH_IDLE=2), after which it lets its signatures, its text model
// and the index pages its connections cache go.
// Printed: the core count; per library the resident memory (VmRSS) after the
// requests and the highest resident memory sampled over the quiet seconds
// after the release; then the library's quiet peak as a ratio to the empty
// library's (the floor, measured in the same run) and against the goal (under
// 60 MB for a million photos).
//
//   agent_memory_bench [photos]        (default 1000000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/quiet_log.h"
#include "bench/synthetic_index.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalMb = 60.0;
constexpr auto kQuietSpell = 2s;

void die(const std::string& what) {
  std::fprintf(stderr, "agent_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The process's resident memory in MB (VmRSS).
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  die("no VmRSS for process " + std::to_string(pid));
  return 0;
}

class Agent {
 public:
  explicit Agent(const fs::path& data) {
    morvel::SpawnOptions o;
    o.argv = {MORVEL_AGENT_BINARY, "--index", (data / "index.db").string(), "--cache", (data / "cache").string(),
              "--models", (data / "models").string(), "--log-level", "error"};
    o.stdin_mode = morvel::Stdio::Pipe;
    o.stdout_mode = morvel::Stdio::Pipe;
    o.stderr_mode = morvel::Stdio::Inherit;  // errors show
    o.unset_env = {"MORVEL_LOG", "MORVEL_SEAL_LOGS", "MORVEL_BUNDLED_MODELS", "MORVEL_CLOUD_URL"};
    o.set_env = {{"MORVEL_KEYRING", "0"},
                 {"MORVEL_SHELL", "0"},
                 {"MORVEL_POWER", "mains"},
                 {"MORVEL_SEARCH_IDLE", std::to_string(kQuietSpell.count())},
                 {"MORVEL_DECODE", (data / "no-decoder").string()}};
    child_.emplace(must(morvel::Process::spawn(o)));
  }

  // The reply line to one request (`body` such as `"method":"status"`),
  // skipping the events in between.
  std::string ask(const std::string& body) {
    const std::string head = "{\"id\":" + std::to_string(++id_) + ",";
    must(child_->write(head + body + "}\n"));
    for (;;) {
      auto line = must(child_->read_line(Clock::now() + 120s));
      if (!line) die("the agent ended before it answered " + body);
      if (line->rfind(head, 0) == 0) {
        if (line->find("\"error\"") != std::string::npos) die("the agent failed " + body + ": " + *line);
        return *line;
      }
    }
  }

  void quit() {
    ask(R"("method":"quit")");
    auto rest = must(child_->read_all(60s));
    if (!rest.status.success()) die("the agent ended with " + rest.status.text());
  }

  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<morvel::Process> child_;
  int id_ = 0;
};

struct Memory {
  double busy_mb = 0;   // right after the requests
  double quiet_mb = 0;  // the highest over the quiet seconds after the release
};

Memory measure(const fs::path& data) {
  Agent agent(data);
  // The first indexing cycle reads the whole library; the figure is for an
  // agent whose indexing has gone idle, and stayed so for a second (a cycle
  // may not have begun at the first look).
  auto idle = [&] { return agent.ask(R"("method":"status")").find(R"("phase":"idle")") != std::string::npos; };
  for (int seen = 0; seen < 2; seen = idle() ? seen + 1 : 0) std::this_thread::sleep_for(1s);
  for (const char* query : {"", "beach", "beach 2019", "red car", "new york", "recieve"})
    agent.ask(std::string(R"("method":"search","params":{"query":")") + query + R"(","limit":10})");
  agent.ask(R"("method":"search","params":{"query":"","filter":{"colour":"red"},"limit":10})");
  agent.ask(R"("method":"timeline","params":{"filter":{}})");
  Memory m;
  m.busy_mb = resident_mb(agent.pid());
  // The request loop lets its pages go a quiet spell after the last request,
  // the release thread its signatures within a tick after that.
  std::this_thread::sleep_for(kQuietSpell + 1500ms);
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(100ms))
    m.quiet_mb = std::max(m.quiet_mb, resident_mb(agent.pid()));
  agent.quit();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  morvel::bench::log_warnings_only();
  std::printf("cores=%u\n", std::thread::hardware_concurrency());
  const int64_t photos = argc > 1 && std::atoll(argv[1]) > 0 ? std::atoll(argv[1]) : 1000000;
  const fs::path root = fs::temp_directory_path() / ("morvel-memory-bench-" + std::to_string(::getpid()));

  const fs::path empty = root / "empty";
  must(morvel::bench::make_agent_library(empty));
  const Memory floor = measure(empty);
  std::printf("empty    photos=0 busy_mb=%.1f quiet_peak_mb=%.1f\n", floor.busy_mb, floor.quiet_mb);

  const fs::path full = root / "full";
  const auto key = must(morvel::bench::make_agent_library(full));
  const auto t = Clock::now();
  must(morvel::bench::build_synthetic_index(full / "index.db", key, photos));
  std::printf("build    photos=%lld seconds=%.1f\n", static_cast<long long>(photos),
              std::chrono::duration<double>(Clock::now() - t).count());
  const Memory library = measure(full);
  std::printf("library  photos=%lld busy_mb=%.1f quiet_peak_mb=%.1f quiet_over_floor=%.2f goal_mb=%.0f %s\n",
              static_cast<long long>(photos), library.busy_mb, library.quiet_mb, library.quiet_mb / floor.quiet_mb,
              kGoalMb, library.quiet_mb < kGoalMb ? "within goal" : "OVER GOAL");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
