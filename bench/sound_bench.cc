// One refresh of the sound state against a sound server of its own with 16
// inputs and 16 outputs, against the floor of a bare libpulse connection and
// server-info round trip; and the CPU time one poll of the watch thread
// costs (a check with nothing changed, as nearly every poll is).
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/voice/sound.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

// Sixteen null sinks serve as outputs and sixteen null sources as inputs; the input count is
// checked against sound_status before any timing.
constexpr int kDevices = 16;
// An odd count, so the median index 41 / 2 = 20 is the true middle, with 20 rounds on either side.
constexpr int kRounds = 41;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sound_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes a copy, so sorting leaves the caller's order alone; both callers pass exactly kRounds
// values.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Times each of kRounds calls by wall clock. The median keeps one stalled round from moving the
// figure.
template <typename F>
double median_seconds(F&& round) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    round();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(times);
}

// Counts CPU time used by the calling thread alone, so time spent blocked on the sound server is
// left out.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The floor: connect, ask the server's info, disconnect.
struct Bare {
  pa_mainloop* loop = nullptr;
  bool ok = false;
};

// Quits the loop whether or not info came back, so pa_mainloop_run returns in both cases and `ok`
// tells them apart.
void on_info(pa_context*, const pa_server_info* info, void* user) {
  auto* bare = static_cast<Bare*>(user);
  bare->ok = info != nullptr;
  pa_mainloop_quit(bare->loop, 0);
}

// Asks for the server info once the context is ready. A failed or ended connection quits the loop
// so the round cannot hang, and the other states are waited out.
void on_state(pa_context* context, void* user) {
  auto* bare = static_cast<Bare*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: pa_operation_unref(pa_context_get_server_info(context, on_info, bare)); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: pa_mainloop_quit(bare->loop, 1); break;
    default: break;
  }
}

// Makes a fresh loop and context on each call, so every round pays the whole connect. With a null
// server and no autospawn, libpulse uses the PULSE_SERVER that main sets.
void bare_round_trip() {
  Bare bare;
  bare.loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(bare.loop), "sound bench");
  pa_context_set_state_callback(context, on_state, &bare);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) pa_mainloop_run(bare.loop, nullptr);
  // The callback is cleared first, so the disconnect's state change does not reach on_state during
  // teardown.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(bare.loop);
  if (!bare.ok) die("the bare round trip failed");
}

}  // namespace

int main() {
  testing::TempDir dir;
  std::vector<platform::testing::NullSink> sinks;
  for (int i = 0; i < kDevices; ++i)
    sinks.push_back({.name = "out" + std::to_string(i), .description = "Output" + std::to_string(i)});
  auto server = platform::testing::PulseServer::start(dir.path(), {}, sinks);
  if (!server) die(server.error().text());
  for (int i = 0; i < kDevices; ++i)
    if (auto loaded = (*server)->pactl({"load-module", "module-null-source", "source_name=in" + std::to_string(i),
                                        "description=Input" + std::to_string(i)});
        !loaded)
      die(loaded.error().text());
  ::setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  ::unsetenv("MORVEL_FAKE_SOUND");
  // With the variable unset and the fake text cleared, the calls below are measured against the
  // server started here.
  agent::set_fake_sound_text(std::nullopt);

  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  auto voice = std::make_shared<agent::VoiceControl>(tx, "", agent::VoiceSettings{});
  auto watch = std::make_shared<agent::SoundWatch>(tx, voice);
  // The first refresh must report a change, because nothing was known before it; the timed
  // refreshes later see the same devices.
  if (agent::refresh_sound_devices().changed == false) die("the first refresh saw nothing");
  if (agent::sound_status()["inputs"].size() != kDevices) die("the inputs are not all there");

  bare_round_trip();  // warm both paths once
  const double floor = median_seconds(bare_round_trip);
  const double probe = median_seconds([] { (void)platform::sound::probe(); });
  const double refresh = median_seconds([] { (void)agent::refresh_sound_devices(); });
  std::vector<double> cpu;
  // Runs the check on this thread, so thread_cpu_seconds measures its cost directly.
  for (int i = 0; i < kRounds; ++i) {
    const double start = thread_cpu_seconds();
    agent::check_sound_devices(*watch);
    cpu.push_back(thread_cpu_seconds() - start);
  }
  // Forty-one checks with nothing changed must leave rx empty.
  if (rx.try_recv()) die("a poll with nothing changed published an event");

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("devices: %d inputs, %d outputs; median of %d rounds\n", kDevices, kDevices, kRounds);
  std::printf("bare connect and server info (floor): %.3f ms\n", floor * 1e3);
  // A 3.000 ms probe against a 1.500 ms floor prints 2.00x.
  std::printf("device probe alone (three lists): %.3f ms (%.2fx the floor)\n", probe * 1e3, probe / floor);
  std::printf("refresh_sound_devices: %.3f ms (%.2fx the floor)\n", refresh * 1e3, refresh / floor);
  std::printf("watch thread CPU per poll: %.3f ms\n", median(cpu) * 1e3);
  return 0;
}
