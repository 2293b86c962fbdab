// The wake helper's listening cost: 10 minutes of audio through
// detect_in_chunk (the echo stage with the real echo library, the real
// speech gate with the published legacy silero model, and the keyword
// spotter on a stand-in transducer) in 100 ms chunks, against a bare loop
// of the same sherpa-onnx voice-activity detector over the same samples (the
// floor). Two recordings: silence, where the spotter never runs, and espeak
// speech with pauses, where far audio also keeps the canceller busy for a
// quarter of the time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "wake/bpe.h"
#include "wake/gate.h"
#include "wake/listener.h"
#include "wake/phrases.h"
#include "wake/sherpa.h"
#include "wake/testing/material.h"

using namespace morvel;
using namespace morvel::wake;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMinutes = 10;
constexpr std::size_t kChunk = 1600;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wake_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(BenchClock::time_point t) {
  return std::chrono::duration<double>(BenchClock::now() - t).count();
}

// The floor: the detector alone, one 512-sample window at a time.
double bare_gate(const std::filesystem::path& model, const std::vector<float>& audio) {
  auto config = zeroed<SherpaOnnxVadModelConfig>();
  config.silero_vad = {model.c_str(), 0.5f, 0.25f, 0.1f, 512, 20.0f};
  config.sample_rate = 16000;
  config.num_threads = 1;
  const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 2.0f);
  if (!vad) die("the detector would not load");
  int speech = 0;
  const auto start = BenchClock::now();
  for (std::size_t at = 0; at + kWindow <= audio.size(); at += kWindow) {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, audio.data() + at, kWindow);
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) SherpaOnnxVoiceActivityDetectorPop(vad);
    speech += SherpaOnnxVoiceActivityDetectorDetected(vad);
  }
  const double took = seconds_since(start);
  SherpaOnnxDestroyVoiceActivityDetector(vad);
  if (speech < 0) die("impossible");
  return took;
}

struct Run {
  double seconds = 0;
  int wakes = 0;
};

Run listen(const std::filesystem::path& models, const std::vector<float>& audio, bool with_far) {
  const std::filesystem::path folder = models / "kws-gigaspeech-3.3M";
  Result<SpotterFiles> files = find_spotter_files(folder);
  Result<PieceModel> pieces = read_piece_model(folder / "bpe.model");
  if (!files || !pieces) die("the stand-in spotter is not there");
  ListenerState state;
  auto spotter = load_spotter(*files, {}, keyword_text({"hey morvel"}, *pieces, {}, false));
  auto gate = load_speech_gate(models / "silero-vad.onnx");
  if (!spotter || !gate) die("the models would not load");
  state.spotter = std::move(*spotter);
  state.gate = std::move(*gate);
  if (!start_echo(state.echo)) die("the echo canceller would not start");
  state.echo.cap_far_ring = true;

  const std::vector<float> far_block(4800, 0.05f);  // 100 ms at 48 kHz
  Run run;
  const BenchClock::time_point start = BenchClock::now();
  const Instant t0{};
  for (std::size_t k = 0; k * kChunk < audio.size(); ++k) {
    // The agent forwards played audio for the first quarter of every minute.
    if (with_far && (k % 600) < 150) state.echo.far_queue->push({.rate = 48000, .samples = far_block});
    const std::size_t n = std::min(kChunk, audio.size() - k * kChunk);
    for (const proto::Json& e : detect_in_chunk(state, std::span(audio).subspan(k * kChunk, n),
                                                t0 + std::chrono::milliseconds(100 * k)))
      run.wakes += e["event"] == "heard";
  }
  run.seconds = seconds_since(start);
  return run;
}

}  // namespace

int main() {
  if (auto version = check_sherpa_version(SherpaOnnxGetVersionStr()); !version) die(version.error().text());
  morvel::testing::TempDir dir;
  const std::filesystem::path models = dir.path() / "models";
  if (auto made = wake::testing::make_models_folder(models, {"\xE2\x96\x81HE", "Y", "\xE2\x96\x81M", "O", "R", "VE", "L"});
      !made)
    die(made.error().text());
  auto spoken = voice::testing::spoken("hey morvel, show me the pictures from the beach", 16000, 1, dir.path());
  if (!spoken) die(spoken.error().text());

  const std::size_t total = kMinutes * 60 * 16000;
  const std::vector<float> silence(total, 0.0f);
  std::vector<float> speech;
  speech.reserve(total);
  while (speech.size() < total) {
    for (int16_t s : *spoken) speech.push_back(s / 32768.0f);
    speech.insert(speech.end(), 2 * 16000, 0.0f);  // a two-second pause
  }
  speech.resize(total);

  std::printf("wake_bench: %u cores, %zu minutes of audio in 100 ms chunks, best of %d\n",
              std::thread::hardware_concurrency(), kMinutes, kRounds);
  for (auto [name, audio, far] : {std::tuple{"silence", &silence, false}, std::tuple{"speech with pauses", static_cast<const std::vector<float>*>(&speech), true}}) {
    Run best{1e9, 0};
    double floor = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      const Run r = listen(models, *audio, far);
      if (r.seconds < best.seconds) best = r;
      floor = std::min(floor, bare_gate(models / "silero-vad.onnx", *audio));
    }
    const double audio_seconds = static_cast<double>(audio->size()) / 16000.0;
    std::printf("  %s: detect_in_chunk %.0f s of audio per second (%d wakes), bare detector %.0f s/s, "
                "floor/ours %.3f%s\n",
                name, audio_seconds / best.seconds, best.wakes, audio_seconds / floor, floor / best.seconds,
                std::string(name) == "silence" ? " (goal >= 0.9)" : "");
  }
  return 0;
}
