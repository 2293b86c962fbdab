// The agent's side of voice search and spoken output, on stand-in helpers
// (shell scripts), so the figures are the agent's own costs on top of
// starting and reading a small program:
// - a voice search from start to the published "done", median of 50,
//   against a bare spawn and read_all of the same stand-in (the floor);
// - speech from speak_text to the published "speaking" with a helper
//   prepared ahead against a cold one whose models take 300 ms to load;
// - played blocks forwarded per second to a listening wake helper as its
//   echo reference, against bare (blocking) writes of the same lines to a
//   pipe. A block longer than a pipe's atomic write goes only into an empty
//   pipe, so the count forwarded says how many the wake helper kept up with.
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
constexpr int kBlocks = 2000;
constexpr size_t kBlockBase64 = 5120;  // 3840 bytes: 80 ms of 24 kHz mono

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

size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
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

  // ---- the echo reference ----
  const std::string far_line = "far 24000 " + std::string(kBlockBase64, 'A');
  const auto played = dir.path() / "played";
  {
    std::ofstream out(played);
    const std::string block = "{\"event\":\"played\",\"rate\":24000,\"pcm\":\"" + std::string(kBlockBase64, 'A') + "\"}\n";
    for (int i = 0; i < kBlocks; ++i) out << block;
  }
  const auto far = dir.path() / "far";
  const std::string wake = agent::testing::write_program(
      // Not exec'd: the shell keeps the helper's output open, which is how
      // the agent knows the helper is still there.
      dir.file("morvel-wake"), "echo '{\"event\":\"listening\",\"echo\":true}'\ncat > '" + far.string() + "'");
  ::setenv("MORVEL_WAKE", wake.c_str(), 1);
  const std::string talking = agent::testing::write_program(
      dir.file("morvel-speak"), "IFS= read -r line || exit 0\necho '{\"event\":\"speaking\"}'\ncat '" + played.string() +
                                    "'\necho '{\"event\":\"done\"}'");
  ::setenv("MORVEL_SPEAK", talking.c_str(), 1);
  start_wake_listening(voice->listener, true, settings.phrases, {});
  wait_event(rx, "listening", "listening");
  const auto start = BenchClock::now();
  if (!speak_text(voice->speaker, "hello")) give_up("nothing was spoken");
  wait_event(rx, "speech", "spoken");
  const double forwarding_s = ms_since(start) / 1000.0;
  stop_wake_listening(*voice->listener);
  size_t forwarded = 0;
  for (int settle = 0; settle < 200; ++settle) {  // until the stand-in has written what it read
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = line_count(far);
    if (now == forwarded && now > 0) break;
    forwarded = now;
  }

  const auto floor_file = dir.path() / "far-floor";
  const std::string sink = agent::testing::write_program(dir.file("sink"), "exec cat > '" + floor_file.string() + "'");
  const auto floor_start = BenchClock::now();
  {
    SpawnOptions o;
    o.argv = {sink};
    o.stdin_mode = Stdio::Pipe;
    auto child = Process::spawn(o);
    if (!child) give_up(child.error().text());
    for (int i = 0; i < kBlocks; ++i)
      if (!child->write(far_line + "\n")) give_up("the bare write failed");
    child->close_stdin();
    child->wait();
  }
  const double floor_s = ms_since(floor_start) / 1000.0;
  const double rate = static_cast<double>(forwarded) / forwarding_s;
  const double floor_rate = kBlocks / floor_s;
  std::printf("far lines forwarded: %.0f/s (%zu of %d forwarded, speech helper included); bare pipe writes %.0f/s; "
              "ratio %.2f\n",
              rate, forwarded, kBlocks, floor_rate, rate / floor_rate);
  stop_speaking(*voice);
  return 0;
}
