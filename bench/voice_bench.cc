// The transcription path of a spoken search on 10 s of espeak speech
// recorded at 48 kHz: resampling, level, enhancement and whisper with the
// search's settings, against a bare whisper_full with the same settings on
// the same 16 kHz samples (the floor), and beside whisper.cpp's own bench
// program with the same model and threads. The model comes from
// MORVEL_BENCH_MODELS (whisper-base-en-q8.bin) when given, else the tiny
// generated one.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "voice/enhance.h"
#include "voice/options.h"
#include "voice/resample.h"
#include "voice/testing/material.h"
#include "voice/transcribe.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kDeviceRate = 48000;
constexpr int kRounds = 7;
const char* kText =
    "show me the photos of the beach from last summer, then the ones with grandmother in the garden, "
    "and the pictures from the wedding in the rain";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "voice_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The bare library call with the settings a spoken search uses.
double bare_whisper(voice::SpeechModel& model, const std::vector<float>& x, int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 5;
  p.beam_search.patience = -1.0f;
  p.n_threads = threads;
  p.no_context = p.no_timestamps = p.single_segment = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.max_tokens = voice::max_tokens_for(x.size());
  p.audio_ctx = voice::audio_context_for(x.size());
  p.language = "en";
  p.suppress_blank = true;
  p.suppress_nst = false;
  p.temperature_inc = 0.0f;
  const auto start = Clock::now();
  if (whisper_full_with_state(model.context(), model.state(), p, x.data(), static_cast<int>(x.size())) != 0)
    die("whisper_full failed");
  return seconds_since(start);
}

// whisper.cpp's bench program: its total time over its fixed workload (a
// full 30 s encoder window and a few hundred decoder steps).
double reference_bench(const std::string& model, int threads) {
  SpawnOptions o;
  o.argv = {MORVEL_WHISPER_BENCH, "-m", model, "-t", std::to_string(threads), "-fa", "-ng"};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = o.stderr_mode = Stdio::Pipe;
  auto process = Process::spawn(o);
  if (!process) die(process.error().text());
  auto out = process->read_all(std::chrono::minutes(10));
  if (!out || !out->status.success()) die("whisper.cpp's bench program failed");
  std::smatch m;
  const std::string text = out->out + out->err;
  if (!std::regex_search(text, m, std::regex(R"(total time\s*=\s*([0-9.]+) ms)"))) die("no total time from the bench program");
  return std::stod(m[1]) / 1000.0;
}

}  // namespace

int main() {
  testing::TempDir dir;
  std::string model_path;
  if (const char* models = std::getenv("MORVEL_BENCH_MODELS")) {
    model_path = (std::filesystem::path(models) / "whisper-base-en-q8.bin").string();
  } else {
    model_path = dir.file("tiny-whisper.bin");
    if (auto made = voice::testing::make_tiny_whisper(model_path); !made) die(made.error().text());
  }

  auto spoken = voice::testing::spoken(kText, kDeviceRate, 1, dir.path());
  if (!spoken) die(spoken.error().text());
  std::vector<float> recording(10 * kDeviceRate, 0.0f);  // exactly 10 s, padded with silence
  for (std::size_t i = 0; i < std::min(recording.size(), spoken->size()); ++i) recording[i] = (*spoken)[i] / 32768.0f;

  const int threads = voice::transcription_threads(static_cast<long>(std::thread::hardware_concurrency()));
  auto model = voice::load_speech_model(model_path);
  if (!model) die(model.error().text());

  const voice::EnhanceSettings settings{};
  std::vector<float> x16k;
  double best_path = 1e9, best_floor = 1e9, best_preparing = 1e9;
  std::string transcript;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    x16k = voice::enhance_speech(voice::normalise_level(voice::resample_to_16k(recording, kDeviceRate)), settings);
    best_preparing = std::min(best_preparing, seconds_since(start));
    auto text = voice::transcribe_recording(**model, x16k, threads);
    if (!text) die(text.error().text());
    best_path = std::min(best_path, seconds_since(start));
    transcript = *text;
    best_floor = std::min(best_floor, bare_whisper(**model, x16k, threads));
  }
  const double reference = reference_bench(model_path, threads);

  std::printf("voice_bench: %u cores, %d transcription threads, model %s, best of %d\n",
              std::thread::hardware_concurrency(), threads, model_path.c_str(), kRounds);
  std::printf("  transcription path (48 kHz, 10 s): %.3f s, real-time factor %.3f (resampling, level and "
              "enhancement %.3f s)\n",
              best_path, best_path / 10.0, best_preparing);
  std::printf("  floor (bare whisper_full, same 16 kHz samples): %.3f s, real-time factor %.3f\n", best_floor,
              best_floor / 10.0);
  std::printf("  floor/path: %.3f (goal >= 0.9)\n", best_floor / best_path);
  std::printf("  whisper.cpp bench program (30 s window): %.3f s, real-time factor %.3f; path/bench %.3f\n", reference,
              reference / 30.0, best_path / reference);
  std::printf("  what it heard: \"%s\"\n", transcript.c_str());
  return 0;
}
