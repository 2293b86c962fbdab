// Requests against the real `morvel-agent` program in socket mode, serving a
// synthetic encrypted index: 1, 8 and 64 clients each send "status", then a
// "search", then "timeline" over the whole library, one request after
// another. Printed per client count: the bare unix-socket echo floors (a
// thread per client, and one thread through poll()), then requests per
// second and p50/p99 latency of each method, and "status" against the
// one-thread echo. Last, a steady client asking "status" and a search every
// 0.1 s: its longest wait while another client sends 3,000 searches at once,
// against its longest wait alone.
//
//   agent_load_bench [photos] [requests per client] [seconds per run]
//                    (defaults 100000, 2000 and 10)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/testing/agent_env.h"
#include "agent/testing/socket_client.h"
#include "bench/socket_load.h"
#include "bench/synthetic_index.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvel::agent::testing::LineClient;

const std::string kStatusBody = R"(,"method":"status")";

int positive_arg(int argc, char** argv, int at, int otherwise) {
  return argc > at && std::atoi(argv[at]) > 0 ? std::atoi(argv[at]) : otherwise;
}

morvel::Result<morvel::Process> start_agent(const fs::path& data, const std::string& socket) {
  morvel::SpawnOptions o;
  o.argv = {MORVEL_AGENT_BINARY, "--index", (data / "index.db").string(), "--cache", (data / "cache").string(),
            "--models", (data / "models").string(), "--socket", socket, "--log-level", "error"};
  o.stdin_mode = morvel::Stdio::Null;
  o.stdout_mode = morvel::Stdio::Null;
  o.stderr_mode = morvel::Stdio::Inherit;  // start-up errors show
  morvel::agent::testing::isolate_agent(o, (data / "no-decoder").string());
  return morvel::Process::spawn(o);
}

// A client that has read the greeting, once the agent serves; nothing when
// the agent ends or does not serve within the limit.
std::unique_ptr<LineClient> connect_when_serving(morvel::Process& agent, const std::string& socket,
                                                 std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (agent.try_wait()) return nullptr;
    auto client = std::make_unique<LineClient>(socket);
    if (client->connected() && client->read_line()) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// One request on `client`, skipping events: its reply, or none when no reply
// comes.
std::optional<std::string> ask(LineClient& client, int64_t id, const std::string& body) {
  const std::string head = "{\"id\":" + std::to_string(id);
  if (!client.send_line(head + body + "}")) return std::nullopt;
  for (;;) {
    auto line = client.read_line(std::chrono::seconds(60));
    if (!line) return std::nullopt;
    if (line->rfind(head + ",", 0) == 0) return line;
  }
}

// The longest a steady client waits for a reply, asking "status" and then
// `search` every 0.1 s until `stop` says so (and at least `at_least`), in ms.
double steady_longest_wait(LineClient& steady, int64_t& id, const std::string& search,
                           const std::function<bool()>& stop, std::chrono::milliseconds at_least) {
  double longest = 0;
  const auto began = Clock::now();
  while (Clock::now() - began < at_least || !stop()) {
    for (const std::string* body : {&kStatusBody, &search}) {
      const auto asked = Clock::now();
      if (!ask(steady, ++id, *body)) return -1;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return longest;
}

// The steady client alone, then beside a client that sends 3,000 searches at
// once and reads their replies.
bool time_burst(const std::string& socket, morvel::Process& agent, const std::string& search) {
  constexpr int kBurst = 3000;
  auto steady = connect_when_serving(agent, socket, std::chrono::seconds(60));
  auto burst = connect_when_serving(agent, socket, std::chrono::seconds(60));
  if (!steady || !burst) return false;
  int64_t id = 1'000'000;
  const double alone = steady_longest_wait(*steady, id, search, [] { return true; }, std::chrono::seconds(3));

  std::atomic<bool> burst_done{false};
  double burst_seconds = 0;
  std::thread bursting([&] {
    std::string lines;
    for (int i = 1; i <= kBurst; ++i) lines += "{\"id\":" + std::to_string(i) + search + "}\n";
    const auto began = Clock::now();
    if (burst->send_raw(lines)) {
      for (int replies = 0; replies < kBurst;) {
        auto line = burst->read_line(std::chrono::seconds(120));
        if (!line) break;
        if (line->rfind("{\"id\":", 0) == 0) ++replies;
      }
    }
    burst_seconds = std::chrono::duration<double>(Clock::now() - began).count();
    burst_done = true;
  });
  const double during = steady_longest_wait(*steady, id, search, [&] { return burst_done.load(); },
                                            std::chrono::seconds(1));
  bursting.join();
  if (alone < 0 || during < 0) return false;
  std::printf("burst      cores=%u burst=%d burst_seconds=%.2f steady_longest_ms=%.1f alone_longest_ms=%.1f ratio=%.2f\n",
              std::thread::hardware_concurrency(), kBurst, burst_seconds, during, alone, alone / during);
  return true;
}

bool run(const fs::path& root, int photos, const morvel::bench::LoadLimits& limits) {
  const fs::path data = root / "data";
  auto key = morvel::bench::make_agent_library(data);
  if (!key) {
    std::fprintf(stderr, "agent_load_bench: %s\n", key.error().text().c_str());
    return false;
  }
  const auto built = Clock::now();
  if (auto r = morvel::bench::build_synthetic_index(data / "index.db", *key, photos); !r) {
    std::fprintf(stderr, "agent_load_bench: %s\n", r.error().text().c_str());
    return false;
  }
  std::printf("build      photos=%d seconds=%.3f\n", photos,
              std::chrono::duration<double>(Clock::now() - built).count());

  const std::string socket = (root / "agent.sock").string();
  auto agent = start_agent(data, socket);
  if (!agent) {
    std::fprintf(stderr, "agent_load_bench: %s\n", agent.error().text().c_str());
    return false;
  }
  // The holder stays connected from start to end, so the agent's idle
  // watcher never sees it without clients between runs; it also warms the
  // index's pages up and sends "quit".
  auto holder = connect_when_serving(*agent, socket, std::chrono::seconds(120));
  if (!holder || !ask(*holder, 1, R"(,"method":"timeline")")) {
    std::fprintf(stderr, "agent_load_bench: the agent did not serve\n");
    return false;
  }
  const std::string& status = kStatusBody;
  const std::string search = R"(,"method":"search","params":{"query":"beach 2019","limit":200})";
  const std::string timeline = R"(,"method":"timeline","params":{"filter":{}})";
  // A benchmark of error replies would measure nothing.
  if (auto reply = ask(*holder, 3, search); !reply || reply->rfind(R"({"id":3,"result":)", 0) != 0) {
    std::fprintf(stderr, "agent_load_bench: search did not answer: %s\n", reply ? reply->c_str() : "no reply");
    return false;
  }
  bool ok = true;
  morvel::bench::report_cores();
  for (int clients : {1, 8, 64}) {
    morvel::bench::bench_echo(root.string(), clients, limits);
    const double floor = morvel::bench::bench_poll_echo(root.string(), clients, limits);
    auto s = morvel::bench::drive_clients(socket, clients, status, true, limits);
    morvel::bench::report_ratio("status", morvel::bench::report("status", clients, s), "echo-1t", floor);
    auto q = morvel::bench::drive_clients(socket, clients, search, true, limits);
    morvel::bench::report("search", clients, q);
    auto t = morvel::bench::drive_clients(socket, clients, timeline, true, limits);
    morvel::bench::report("timeline", clients, t);
    ok = ok && s.clients_cut_short == 0 && q.clients_cut_short == 0 && t.clients_cut_short == 0;
  }
  ok = time_burst(socket, *agent, search) && ok;
  holder->send_line(R"({"id":2,"method":"quit"})");
  auto ended = agent->read_all(std::chrono::seconds(60));
  if (!ended || !ended->status.success()) {
    std::fprintf(stderr, "agent_load_bench: the agent did not stop cleanly: %s\n",
                 ended ? ended->status.text().c_str() : ended.error().text().c_str());
    return false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = positive_arg(argc, argv, 1, 100000);
  morvel::bench::LoadLimits limits;
  limits.per_client = positive_arg(argc, argv, 2, 2000);
  limits.run_for = std::chrono::seconds(positive_arg(argc, argv, 3, 10));
  // 64 clients queue behind one request loop: a reply may wait for 63 others.
  limits.reply_wait = std::chrono::seconds(60);
  char tmpl[] = "/tmp/morvel-agent-load-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const bool ok = run(tmpl, photos, limits);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return ok ? 0 : 1;
}
