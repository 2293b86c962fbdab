// The second check's cost: the decision on a 3 s hit followed by 2 s of
// speech (both transcriptions, with the model kept loaded as in measuring),
// against two bare whisper_full calls with the same parameters on the same
// prepared samples (the floor). The model comes from MORVEL_BENCH_MODELS
// (whisper-base-en-q8.bin) when given, else the tiny generated one.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "voice/enhance.h"
#include "voice/testing/material.h"
#include "voice/transcribe.h"
#include "wake/check.h"
#include "wake/transcriber.h"

using namespace morvel;
using namespace morvel::wake;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "check_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(BenchClock::time_point t) { return std::chrono::duration<double>(BenchClock::now() - t).count(); }

std::vector<float> padded(const std::vector<int16_t>& speech, std::size_t length) {
  std::vector<float> out(length, 0.0f);
  for (std::size_t i = 0; i < std::min(length, speech.size()); ++i) out[i] = speech[i] / 32768.0f;
  return out;
}

// What transcribe_clip hands whisper: the level raised, steady noise lowered.
std::vector<float> prepared(const std::vector<float>& clip, const TranscribeSettings& s) {
  return voice::enhance_speech(voice::normalise_level(clip, s.level_target),
                               {.automatic = true, .min_snr_db = s.enhance_threshold_db});
}

double bare_whisper(voice::SpeechModel& model, const std::vector<float>& x, const TranscribeSettings& s) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = s.beam_size;
  p.beam_search.patience = -1.0f;
  p.n_threads = s.threads;
  p.no_context = p.no_timestamps = p.single_segment = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.max_tokens = voice::max_tokens_for(x.size(), s.tokens_per_second);
  p.audio_ctx = voice::audio_context_for(x.size(), s.audio_context_margin);
  p.language = "en";
  p.suppress_blank = true;
  p.suppress_nst = s.suppress_non_speech;
  p.temperature_inc = 0.0f;
  whisper_state* state = whisper_init_state(model.context());
  const auto start = BenchClock::now();
  if (whisper_full_with_state(model.context(), state, p, x.data(), static_cast<int>(x.size())) != 0)
    die("whisper_full failed");
  const double took = seconds_since(start);
  whisper_free_state(state);
  return took;
}

}  // namespace

int main() {
  morvel::testing::TempDir dir;
  std::string model_path;
  // The generated model's transcripts are noise that would never pass the
  // phrase check, and a refused hit needs one transcription only: with it
  // the wake phrase is one of greetings, which any transcript passes.
  std::string wake_phrase = "hey okay";
  if (const char* models = std::getenv("MORVEL_BENCH_MODELS")) {
    model_path = (std::filesystem::path(models) / "whisper-base-en-q8.bin").string();
    wake_phrase = "hey morvel";
  } else {
    model_path = dir.file("tiny-whisper.bin");
    if (auto made = voice::testing::make_tiny_whisper(model_path); !made) die(made.error().text());
  }
  auto phrase = voice::testing::spoken("hey morvel", 16000, 1, dir.path());
  auto request = voice::testing::spoken("show me the pictures of the beach", 16000, 1, dir.path());
  if (!phrase || !request) die("espeak-ng did not speak");
  const std::vector<float> hit = padded(*phrase, 3 * 16000), follow = padded(*request, 2 * 16000);
  std::vector<float> whole = hit;
  whole.insert(whole.end(), follow.begin(), follow.end());

  const TranscribeSettings settings = TranscribeSettings::wake();
  ListenerState state;
  state.check.guard_model = model_path;
  state.check.measuring = true;  // the model stays loaded: only the decision is timed
  state.check.transcriber = whisper_transcriber(model_path);
  state.check.guards = {make_phrase_guard(wake_phrase, {})};
  const auto load_start = BenchClock::now();
  if (auto loaded = state.check.transcriber->load(); !loaded) die(loaded.error().text());
  const double load = seconds_since(load_start);
  auto model = load_model(model_path);
  if (!model) die(model.error().text());

  double best = 1e9, floor = 1e9;
  std::string outcome;
  for (int round = 0; round < kRounds; ++round) {
    const Instant t0 = Instant{} + std::chrono::seconds(100 * (round + 1));
    state.speaking_until = t0 + 600ms;
    state.last_speech = t0;
    const auto start = BenchClock::now();
    std::vector<proto::Json> events = second_check_hits(state, {{wake_phrase, hit, 2.0f}}, t0);
    std::optional<proto::Json> decision;
    if (check_waiting(state)) {
      state.speech_windows = 40;
      state.speaking_until.reset();
      decision = continue_waiting_check(state, follow, t0 + 2s);
    } else if (!events.empty()) {
      decision = events.back();
    }
    best = std::min(best, seconds_since(start));
    outcome = decision ? proto::json_text(*decision) : "no decision";
    floor = std::min(floor, bare_whisper(**model, prepared(hit, settings), settings) +
                                bare_whisper(**model, prepared(whole, settings), settings));
  }
  std::printf("check_bench: %u cores, %d transcription threads, model %s, best of %d\n",
              std::thread::hardware_concurrency(), settings.threads, model_path.c_str(), kRounds);
  std::printf("  decision (3 s hit, 2 s after it, two transcriptions): %.1f ms\n", best * 1000);
  std::printf("  floor (two bare whisper_full, same samples): %.1f ms\n", floor * 1000);
  std::printf("  floor/decision: %.3f (goal >= 0.9); loading the model once: %.1f ms\n", floor / best, load * 1000);
  std::printf("  decision: %s\n", outcome.c_str());
  return 0;
}
