// Round trips over the agent's unix-socket transport: N clients each send
// "status" requests one after another, a stand-in request loop answers each at
// once, and the figures are requests per second and the 50th and 99th
// percentile latency. A bare unix-socket echo on the same machine is the floor.
//
//   transport_bench [requests per client]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/serve_test_util.h"
#include "agent/transport.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* what, int clients, std::vector<double>& micros, double seconds) {
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[size_t(p * (micros.size() - 1))]; };
  std::printf("%-10s clients=%-3d requests/s=%10.0f p50=%8.1fus p99=%8.1fus\n", what, clients,
              micros.size() / seconds, pct(0.50), pct(0.99));
}

std::vector<double> drive(const std::string& path, int clients, int per_client, double& seconds) {
  std::vector<std::vector<double>> each(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      agent::testing::LineClient client(path);
      client.read_line();  // the greeting
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        client.send_line(R"({"id":)" + std::to_string(i) + R"(,"method":"status"})");
        if (!client.read_line()) return;
        each[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& e : each) all.insert(all.end(), e.begin(), e.end());
  return all;
}

void bench_transport(const std::string& dir, int clients, int per_client) {
  std::string path = dir + "/t" + std::to_string(clients) + ".sock";
  int listener = agent::testing::listen_on(path);
  auto [out_tx, out_rx] = make_channel<std::string>();
  auto t = agent::start_socket_transport(listener, R"({"event":"agent","data":null})", std::move(out_rx));
  if (!t) std::exit(1);
  std::thread loop([&, out = out_tx] {
    for (;;) {
      auto item = t->requests.recv();
      if (!item || item->end) return;
      auto v = proto::parse_json_line(item->line);
      if (!v) continue;
      if ((*v)["method"] == "stop") return;
      proto::send_message(out, proto::Message::result((*v)["id"].get<int64_t>(), {{"phase", "idle"}}));
    }
  });
  double seconds = 0;
  auto micros = drive(path, clients, per_client, seconds);
  report("transport", clients, micros, seconds);
  {
    agent::testing::LineClient stopper(path);
    stopper.read_line();
    stopper.send_line(R"({"id":0,"method":"stop"})");
    loop.join();
  }
  out_tx = {};
  t->writer.join();
  t->stop();
}

void bench_echo(const std::string& dir, int clients, int per_client) {
  std::string path = dir + "/e" + std::to_string(clients) + ".sock";
  int listener = agent::testing::listen_on(path);
  std::thread server([&] {
    std::vector<std::thread> echoes;
    for (int c = 0; c < clients; ++c) {
      int fd = ::accept(listener, nullptr, nullptr);
      echoes.emplace_back([fd] {
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, size_t(n), MSG_NOSIGNAL);
        ::close(fd);
      });
    }
    for (auto& e : echoes) e.join();
  });
  double seconds = 0;
  // The echo client's first read waits for a greeting; send one line first.
  std::vector<std::vector<double>> each(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      agent::testing::LineClient client(path);
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        client.send_line(R"({"id":1,"method":"status"})");
        if (!client.read_line()) return;
        each[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.join();
  ::close(listener);
  std::vector<double> all;
  for (auto& e : each) all.insert(all.end(), e.begin(), e.end());
  report("echo", clients, all, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int per_client = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/morvel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  for (int clients : {1, 8, 64}) {
    bench_echo(tmpl, clients, per_client);
    bench_transport(tmpl, clients, per_client);
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
