/*
 * Drives a Unix-socket line server with many concurrent clients, times each request's round trip
 * and prints requests per second with p50 and p99. drive_clients runs one thread per client and
 * merges their timings once all have joined; report sorts and prints them and hands back p50,
 * which report_ratio sets against a floor's p50. Two echo servers, one thread per client and one
 * poll() thread, serve as such floors: bench_echo_server listens, starts the server on its own
 * thread, drives it, joins it, then closes the listener.
 */
#include "bench/socket_load.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "agent/testing/socket_client.h"

namespace morvel::bench {

using Clock = std::chrono::steady_clock;

// Each client writes only its own vector and cut_short slot, so threads share no writes until the
// merge after join. Request i is `{"id":i` + body + `}`; with i=3 and body `,"method":"status"`
// that is `{"id":3,"method":"status"}`. A client stops after per_client requests or at the run_for
// deadline, whichever comes first.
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
      // When the server speaks first, its greeting is read before any request; failing to connect
      // or to get it marks the client as cut short.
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
          // Lines not starting with this request's id are skipped, such as notifications; the
          // trailing comma keeps id 1 from matching a reply to id 12.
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

double report(const char* what, int clients, LoadRun& run) {
  auto& micros = run.micros;
  std::sort(micros.begin(), micros.end());
  // Picks index floor(p*(n-1)) of the sorted list: with 101 samples, p=0.99 gives index 99. An
  // empty run gives 0.
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[size_t(p * (micros.size() - 1))]; };
  std::printf("%-10s clients=%-3d requests/s=%10.0f p50=%8.1fus p99=%8.1fus\n", what, clients,
              run.seconds > 0 ? micros.size() / run.seconds : 0.0, pct(0.50), pct(0.99));
  if (run.clients_cut_short > 0)
    std::fprintf(stderr, "%s: %d of %d clients got no reply in time\n", what, run.clients_cut_short, clients);
  std::fflush(stdout);
  return pct(0.50);
}

void report_ratio(const char* what, double p50, const char* floor, double floor_p50) {
  // Prints 0 rather than dividing when the floor's p50 is not positive.
  std::printf("%-10s p50 / %s p50 = %.2f\n", what, floor, floor_p50 > 0 ? p50 / floor_p50 : 0.0);
  std::fflush(stdout);
}

void report_cores() {
  std::printf("cores=%u\n", std::thread::hardware_concurrency());
  std::fflush(stdout);
}

namespace {

// An echo with a thread per client.
void echo_thread_per_client(int listener, int clients) {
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
}

// An echo answering every client from this one thread through poll(). Slot 0
// listens until every client came; the others echo until their client hangs
// up.
void echo_one_thread(int listener, int clients) {
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  int accepted = 0;
  char buf[8192];
  // Runs until every client has been accepted and every client slot has closed.
  while (accepted < clients || fds.size() > 1) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    // Client slots are walked from the back, so erasing one does not shift the slots still to
    // visit. A read of 0 bytes or an error closes the slot.
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        ::send(fds[i].fd, buf, size_t(n), MSG_NOSIGNAL);
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + std::ptrdiff_t(i));
      }
    }
    if (fds[0].revents != 0 && accepted < clients) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        ++accepted;
      }
      // Once every client has arrived, clearing events stops poll() reporting the listener.
      if (accepted == clients) fds[0].events = 0;
    }
  }
}

// Runs `serve` on its own thread over `dir`/<file>, drives it with `clients`
// clients and reports it as `name`.
double bench_echo_server(const std::string& dir, const std::string& file, const char* name, int clients,
                         const LoadLimits& limits, void (*serve)(int listener, int clients)) {
  const std::string path = dir + "/" + file;
  const int listener = agent::testing::listen_on(path);
  if (listener < 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", name, path.c_str());
    return 0;
  }
  std::thread server([&] { serve(listener, clients); });
  // The echo returns each request unchanged, so the reply begins with the request's own id prefix
  // and matches; no greeting is expected.
  LoadRun run = drive_clients(path, clients, R"(,"method":"status")", false, limits);
  server.join();
  ::close(listener);
  return report(name, clients, run);
}

}  // namespace

double bench_echo(const std::string& dir, int clients, const LoadLimits& limits) {
  // The file name carries the client count, so runs with different counts use distinct socket
  // paths.
  return bench_echo_server(dir, "e" + std::to_string(clients) + ".sock", "echo", clients, limits,
                           echo_thread_per_client);
}

double bench_poll_echo(const std::string& dir, int clients, const LoadLimits& limits) {
  return bench_echo_server(dir, "p" + std::to_string(clients) + ".sock", "echo-1t", clients, limits,
                           echo_one_thread);
}

}  // namespace morvel::bench
