// Round trips over the agent's unix-socket transport: N clients each send
// "status" requests one after another, a stand-in request loop answers each at
// once through the transport's reply path, and the figures are requests per
// second and the 50th and 99th percentile latency. Two bare unix-socket echoes on the same machine are the
// floors: one thread per client, and one thread serving every client through
// poll() as the one request loop does; the ratio is against the latter.
//
//   transport_bench [requests per client]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/testing/socket_client.h"
#include "agent/serve/transport.h"
#include "bench/socket_load.h"

using namespace morvel;

namespace {

double bench_transport(const std::string& dir, int clients, const bench::LoadLimits& limits) {
  std::string path = dir + "/t" + std::to_string(clients) + ".sock";
  int listener = agent::testing::listen_on(path);
  auto [out_tx, out_rx] = make_channel<proto::OutgoingLine>();
  auto t = agent::start_socket_transport(listener, R"({"event":"agent","data":null})", std::move(out_rx));
  if (!t) std::exit(1);
  std::thread loop([&, out = out_tx] {
    for (;;) {
      auto item = t->requests.recv();
      if (!item || item->end) return;
      const auto& request = item->read.request;
      if (!request) continue;
      if (request->method == "stop") return;
      // As the agent's request loop answers: on its own thread.
      (void)t->reply_now({item->from, proto::encode_message(proto::Message::result(request->id, {{"phase", "idle"}}))});
    }
  });
  bench::LoadRun run = bench::drive_clients(path, clients, R"(,"method":"status")", true, limits);
  const double p50 = bench::report("transport", clients, run);
  {
    agent::testing::LineClient stopper(path);
    stopper.read_line();
    stopper.send_line(R"({"id":0,"method":"stop"})");
    loop.join();
  }
  out_tx = {};
  t->writer.join();
  t->stop();
  return p50;
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadLimits limits;
  if (argc > 1 && std::atoi(argv[1]) > 0) limits.per_client = std::atoi(argv[1]);
  char tmpl[] = "/tmp/morvel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  bench::report_cores();
  for (int clients : {1, 8, 64}) {
    bench::bench_echo(tmpl, clients, limits);
    const double floor = bench::bench_poll_echo(tmpl, clients, limits);
    bench::report_ratio("transport", bench_transport(tmpl, clients, limits), "echo-1t", floor);
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
