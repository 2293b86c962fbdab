// The agent's side of voice search and spoken output, on stand-in helpers
// (shell scripts), so the figures are the agent's own costs on top of
// starting and reading a small program:
// - a voice search from start to the published "done", median of 50,
//   against a bare spawn and read_all of the same stand-in (the floor);
// - speech from speak_text to the published "speaking" with a helper
//   prepared ahead against a cold one whose models take 300 ms to load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/fake_program.h"
#include "agent/testing/voice_models.h"
#include "agent/voice/voice.h"
#include "bench/quiet_log.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"

using namespace morvel;
using namespace morvel::agent;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 50;
constexpr int kSpeechRuns = 10;

double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

template <typename F>
double median_of(int runs, F&& once) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(once());
  return median(std::move(samples));
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "voice_search_bench: %s\n", what.c_str());
  std::exit(1);
}

// Waits for the next event whose line holds both texts.
void wait_event(proto::OutputReceiver& events, const std::string& name, const std::string& state) {
  const auto deadline = BenchClock::now() + std::chrono::seconds(30);
  while (true) {
    auto next = events.recv_for(deadline - BenchClock::now());
    if (!next.item) give_up("no " + name + " " + state + " event within 30 s");
    const std::string& text = next.item->text;
    if (text.find("\"event\":\"" + name + "\"") != std::string::npos &&
        text.find("\"state\":\"" + state + "\"") != std::string::npos)
      return;
  }
}

template <typename F>
void wait_until(F&& done, const char* what) {
  const auto deadline = BenchClock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (BenchClock::now() > deadline) give_up(what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool search_running(VoiceControl& voice) {
  std::lock_guard lock(voice.search->lock);
  return voice.search->state.running.has_value();
}

bool speech_held(VoiceControl& voice) {
  std::lock_guard lock(voice.speaker->lock);
  return voice.speaker->state.helper.has_value();
}

}  // namespace

int main() {
  bench::log_warnings_only();
  std::printf("voice_search_bench: %u cores\n", std::thread::hardware_concurrency());

  morvel::testing::TempDir dir;
  const auto models = dir.path() / "models";
  agent::testing::add_wake_model(models);
  agent::testing::add_model_group(models, "speech");
  const auto model = models / "whisper-base-en-q8.bin";
  std::ofstream(model) << "stand-in";

  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  auto control = std::make_shared<IndexControl>();
  VoiceSettings settings;
  settings.phrases = {"hey morvel"};
  auto voice = std::make_shared<VoiceControl>(tx, models, settings, dir.path() / "runtime", control);

  // ---- a voice search to its "done" ----
  const std::string search_helper = agent::testing::write_program(
      dir.file("morvel-voice"), "echo '{\"event\":\"listening\"}'\necho '{\"event\":\"text\",\"text\":\"cats\"}'");
  const double search = median_of(kRuns, [&] {
    wait_until([&] { return !search_running(*voice); }, "the last search did not end");
    const auto start = BenchClock::now();
    auto started = start_voice_search(*voice, search_helper, model, proto::VoiceOrigin::Box);
    if (!started || *started) give_up("the search did not start");
    wait_event(rx, "voice", "done");
    return ms_since(start);
  });
  const double search_floor = median_of(kRuns, [&] {
    const auto start = BenchClock::now();
    SpawnOptions o;
    o.argv = {search_helper, "--model", model.string()};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Pipe;
    auto child = Process::spawn(o);
    if (!child) give_up(child.error().text());
    if (!child->read_all(std::chrono::seconds(10))) give_up("the bare read did not finish");
    return ms_since(start);
  });
  std::printf("voice search to \"done\" (median of %d): %.2f ms; bare spawn and read_all %.2f ms; ratio %.2f\n", kRuns,
              search, search_floor, search / search_floor);
  wait_until([&] { return !search_running(*voice); }, "the last search did not end");

  // ---- speech: prepared against cold ----
  const std::string slow_speech = agent::testing::write_program(
      dir.file("morvel-speak-slow"),
      "sleep 0.3\nIFS= read -r line || exit 0\necho '{\"event\":\"speaking\"}'\nwhile IFS= read -r line; do :; done");
  ::setenv("MORVEL_SPEAK", slow_speech.c_str(), 1);
  auto speak_once = [&](bool prepared) {
    wait_until([&] { return !speech_held(*voice); }, "the last speech helper was not let go");
    if (prepared) {
      prepare_speaker(voice->speaker);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its models have loaded
    }
    const auto start = BenchClock::now();
    if (!speak_text(voice->speaker, "twelve photos of cats")) give_up("nothing was spoken");
    wait_event(rx, "speech", "speaking");
    const double took = ms_since(start);
    stop_speaking(*voice->speaker);
    return took;
  };
  const double cold = median_of(kSpeechRuns, [&] { return speak_once(false); });
  const double prepared = median_of(kSpeechRuns, [&] { return speak_once(true); });
  std::printf("speak_text to \"speaking\" (median of %d): prepared %.2f ms; cold (300 ms load) %.2f ms; ratio %.3f\n",
              kSpeechRuns, prepared, cold, prepared / cold);

  stop_speaking(*voice);
  return 0;
}
