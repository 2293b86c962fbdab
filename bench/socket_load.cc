#include "bench/socket_load.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "agent/testing/socket_client.h"

namespace morvel::bench {

using Clock = std::chrono::steady_clock;

LoadRun drive_clients(const std::string& path, int clients, const std::string& body, bool greeting,
                      const LoadLimits& limits) {
  std::vector<std::vector<double>> each(clients);
  std::vector<char> cut_short(clients, 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto stop_at = start + limits.run_for;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      agent::testing::LineClient client(path);
      if (!client.connected() || (greeting && !client.read_line(limits.reply_wait))) {
        cut_short[c] = 1;
        return;
      }
      for (int i = 0; i < limits.per_client && Clock::now() < stop_at; ++i) {
        const std::string id = "{\"id\":" + std::to_string(i);
        const auto t0 = Clock::now();
        if (!client.send_line(id + body + "}")) {
          cut_short[c] = 1;
          return;
        }
        for (;;) {
          auto line = client.read_line(limits.reply_wait);
          if (!line) {
            cut_short[c] = 1;
            return;
          }
          if (line->rfind(id + ",", 0) == 0) break;
        }
        each[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& e : each) run.micros.insert(run.micros.end(), e.begin(), e.end());
  run.clients_cut_short = static_cast<int>(std::count(cut_short.begin(), cut_short.end(), 1));
  return run;
}

void report(const char* what, int clients, LoadRun& run) {
  auto& micros = run.micros;
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[size_t(p * (micros.size() - 1))]; };
  std::printf("%-10s clients=%-3d requests/s=%10.0f p50=%8.1fus p99=%8.1fus\n", what, clients,
              run.seconds > 0 ? micros.size() / run.seconds : 0.0, pct(0.50), pct(0.99));
  if (run.clients_cut_short > 0)
    std::fprintf(stderr, "%s: %d of %d clients got no reply in time\n", what, run.clients_cut_short, clients);
  std::fflush(stdout);
}

void bench_echo(const std::string& dir, int clients, const LoadLimits& limits) {
  const std::string path = dir + "/e" + std::to_string(clients) + ".sock";
  const int listener = agent::testing::listen_on(path);
  if (listener < 0) {
    std::fprintf(stderr, "echo: cannot listen on %s\n", path.c_str());
    return;
  }
  std::thread server([&] {
    std::vector<std::thread> echoes;
    for (int c = 0; c < clients; ++c) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      echoes.emplace_back([fd] {
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, size_t(n), MSG_NOSIGNAL);
        ::close(fd);
      });
    }
    for (auto& e : echoes) e.join();
  });
  LoadRun run = drive_clients(path, clients, R"(,"method":"status")", false, limits);
  server.join();
  ::close(listener);
  report("echo", clients, run);
}

}  // namespace morvel::bench
