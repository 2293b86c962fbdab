// Load over a unix socket, as the transport and agent benchmarks drive it:
// N clients, each sending one request and waiting for its reply before the
// next, and the figures they print (requests per second, p50 and p99
// latency). Two bare unix-socket echoes are the floors both compare against:
// one thread per client (all cores), and one thread serving every client
// through poll(), as the agent answers through its one request loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace morvel::bench {

struct LoadLimits {
  int per_client = 2000;                       // requests each client sends at most
  std::chrono::seconds run_for{30};            // no client starts a request after this
  std::chrono::milliseconds reply_wait{5000};  // a request without a reply by then ends its client
};

struct LoadRun {
  std::vector<double> micros;  // latency of each answered request
  double seconds = 0;          // wall time of the whole run
  int clients_cut_short = 0;   // clients that got no reply in time or lost the socket
};

// Runs `clients` clients against the socket at `path`. Each request is
// {"id":<n>` + body + `}` (body such as `,"method":"status"`); its reply is
// the first line starting with {"id":<n>, so event lines in between are
// skipped. With `greeting` each client first reads one line.
LoadRun drive_clients(const std::string& path, int clients, const std::string& body, bool greeting,
                      const LoadLimits& limits);

// One line: name, clients, requests per second, p50 and p99 in microseconds.
// Returns the p50.
double report(const char* what, int clients, LoadRun& run);

// One line: the p50 of `what` as a multiple of the floor's p50.
void report_ratio(const char* what, double p50, const char* floor, double floor_p50);

// The machine's core count, printed first by every socket benchmark.
void report_cores();

// A bare echo server with a thread per client on `dir`/e<clients>.sock,
// driven and reported as "echo". Returns its p50.
double bench_echo(const std::string& dir, int clients, const LoadLimits& limits);

// A bare echo server on `dir`/p<clients>.sock answering every client from
// one thread through poll(), driven and reported as "echo-1t". Returns its p50.
double bench_poll_echo(const std::string& dir, int clients, const LoadLimits& limits);

}  // namespace morvel::bench
