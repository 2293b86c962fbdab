// The agent's side of the wake helper: the median over 50 runs of a restart
// of wake listening (start_wake_listening to the published "listening"
// event) against a bare Process::spawn of the same stand-in helper up to its
// first line (the floor), and of a phrase check (check_wake_phrase) against a
// bare read_all of the same stand-in. The stand-in is a shell script, so the
// figures are the agent's own costs on top of starting a small program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/fake_program.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/listen.h"
#include "agent/voice/phrase_check.h"
#include "bench/quiet_log.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"

using namespace morvel;
using namespace morvel::agent;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 50;

double median_ms(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

template <typename F>
double median_of(F&& once) {
  std::vector<double> samples;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = BenchClock::now();
    once();
    samples.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
  }
  return median_ms(std::move(samples));
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "wake_listen_bench: %s\n", what.c_str());
  std::exit(1);
}

// Waits for the next "listening" event on the channel.
void wait_listening(proto::OutputReceiver& events) {
  while (true) {
    auto next = events.recv_for(std::chrono::seconds(30));
    if (!next.item) give_up("no listening event within 30 s");
    if (next.item->text.find("\"listening\"") != std::string::npos &&
        next.item->text.find("\"state\":\"listening\"") != std::string::npos)
      return;
  }
}

}  // namespace

int main() {
  bench::log_warnings_only();
  std::printf("wake_listen_bench: %u cores, median of %d runs\n", std::thread::hardware_concurrency(), kRuns);

  morvel::testing::TempDir dir;
  const auto models = dir.path() / "models";
  agent::testing::add_wake_model(models);
  const std::string helper = agent::testing::write_program(
      dir.file("morvel-wake"),
      "case \" $* \" in\n"
      "  *\" --check \"*) echo '{\"event\":\"checked\",\"ok\":true,\"phrase\":\"open sesame\",\"pieces\":[\"x\"]}' ;;\n"
      "  *) echo '{\"event\":\"listening\",\"echo\":false}'; while read -r line; do :; done ;;\n"
      "esac");
  ::setenv("MORVEL_WAKE", helper.c_str(), 1);

  // Restart: the old helper is stopped and a new one reports it listens.
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  auto listener = new_wake_listener(tx, models, dir.path() / "runtime");
  const std::vector<std::string> phrases = {"hey morvel", "hey tamwy"};
  start_wake_listening(listener, true, phrases, {});
  wait_listening(rx);
  const double restart = median_of([&] {
    start_wake_listening(listener, true, phrases, {});
    wait_listening(rx);
  });
  stop_wake_listening(*listener);

  // Ended after the timing, as the restart leaves its old helper to end on
  // its own.
  std::vector<Process> started;
  const double spawn_floor = median_of([&] {
    SpawnOptions o;
    o.argv = std::vector<std::string>{helper, "--models", models.string(), "--phrase", "hey morvel", "--phrase",
                                      "hey tamwy"};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Pipe;
    auto child = Process::spawn(o);
    if (!child) give_up(child.error().text());
    auto line = child->read_line();
    if (!line || !*line) give_up("the stand-in printed nothing");
    started.push_back(std::move(*child));
  });
  started.clear();
  std::printf("restart to \"listening\": %.2f ms; bare spawn to first line %.2f ms; ratio %.2f\n", restart,
              spawn_floor, restart / spawn_floor);

  const double check = median_of([&] {
    auto answer = check_wake_phrase(models, std::nullopt, "open sesame", PhraseCheckLimits{});
    if (answer.value("ok", false) != true) give_up("the check was refused: " + answer.dump());
  });
  const double read_floor = median_of([&] {
    SpawnOptions o;
    o.argv = std::vector<std::string>{helper, "--models", models.string(), "--check", "open sesame"};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    auto child = Process::spawn(o);
    if (!child) give_up(child.error().text());
    if (!child->read_all(std::chrono::seconds(10))) give_up("the bare check did not finish");
  });
  std::printf("phrase check: %.2f ms; bare read_all %.2f ms; ratio %.2f\n", check, read_floor, check / read_floor);
  return 0;
}
