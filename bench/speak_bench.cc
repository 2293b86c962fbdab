// The speech helper's three costs against their floors, measured in the same
// run on the same files:
// - synthesis of 50 sentences with `synthesize` against bare inference
//   runtime runs of the same model with the same three inputs, as real-time
//   factors (compute time over audio time) and their ratio (floor / ours;
//   the goal is at least 0.95);
// - grapheme-to-phoneme conversion, in sentences per second;
// - loading the dictionaries against a bare JSON parse of the same files.
// The real model and dictionaries come from the folder MORVEL_BENCH_MODELS
// names; without it, the stand-in model (a sine, so the floor is mostly the
// runtime's own overhead) and the real dictionaries of the shared data
// folder, or, where that is absent, a generated 100,000-word dictionary.
//
//   speak_bench [sentences]      (default 50)
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/onnx_runtime.h"
#include "speak/files.h"
#include "speak/g2p.h"
#include "speak/kokoro.h"
#include "speak/lexicon.h"
#include "speak/options.h"
#include "speak/phoneme_table.h"
#include "speak/testing/material.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace onnx = morvel::platform::onnx;
namespace speak = morvel::speak;

void die(const std::string& what) {
  std::fprintf(stderr, "speak_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the run; the if constexpr lets must(...) also take Result<void>, where
// there is nothing to return.
template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best of `rounds` timings of `work`: the least disturbed by a shared machine.
template <typename F>
double best_of(int rounds, F&& work) {
  // Starts above any real timing, so the first round always replaces it.
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Ten sentences with digit groups such as 18,450, punctuation and names, so the conversion meets
// numbers as well as plain words; english() reuses them cyclically.
const char* kEnglish[] = {
    "You have three hundred and twelve photos from the beach last summer.",
    "The newest one was taken on the fourth of August, near the harbour.",
    "Most of them show Anna and Tom, and a few show the old lighthouse.",
    "I found forty two photos with text in them, mostly menus and signs.",
    "Your library holds 18,450 photos in six folders, and all of them are indexed.",
    "Would you like me to show the photos from the mountains instead?",
    "The brightest pictures were taken in the early morning, before nine.",
    "Two of your folders are waiting to be scanned again after the update.",
    "There are 1,204 photos of flowers, most of them red and yellow.",
    "Morvel found nine new faces this week; you can name them in the people view.",
};

// Sentences from the dictionary's own words, 8 to 14 each.
std::vector<std::string> made_up_sentences(const std::string& dictionary_json, std::size_t count) {
  // Collects the dictionary's keys as the vocabulary. The fixed seed gives the same sentences on
  // every run, and each sentence gets 8 to 14 words (both ends inclusive), joined by spaces with a
  // closing period, e.g. three picks "a", "b", "c" give "a b c.".
  simdjson::dom::parser parser;
  simdjson::dom::object words = parser.parse(dictionary_json).get_object().value();
  std::vector<std::string> vocabulary;
  for (auto [word, value] : words) vocabulary.emplace_back(word);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1), length(8, 14);
  std::vector<std::string> sentences;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    const std::size_t n = length(rng);
    for (std::size_t w = 0; w < n; ++w) s += (w ? " " : "") + vocabulary[pick(rng)];
    sentences.push_back(s + ".");
  }
  return sentences;
}

// The floor of synthesis: the runtime's C interface alone, with the same
// inputs the helper builds, and the waveform copied out.
class BareRun {
 public:
  // SetIntraOpNumThreads is called only for a positive count, so 0 leaves the runtime's default.
  // The options are released once the session exists, and cpu_ describes the caller-owned buffers
  // that run wraps.
  BareRun(const OrtApi* api, const std::string& model, int threads) : api_(api) {
    check(api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &env_));
    OrtSessionOptions* options = nullptr;
    check(api_->CreateSessionOptions(&options));
    if (threads > 0) check(api_->SetIntraOpNumThreads(options, threads));
    check(api_->CreateSession(env_, model.c_str(), options, &session_));
    api_->ReleaseSessionOptions(options);
    check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu_));
  }

  // Wraps the caller's vectors as tensors without copying them, which is why they are taken by
  // non-const reference. The ids get shape {1, n}, the style {1, 256} and speed {1}. The waveform
  // is copied into `samples` before its tensor is released, with the length taken from the
  // tensor's shape.
  std::vector<float> run(std::vector<int64_t>& ids, std::vector<float>& style, float speed) {
    const int64_t id_shape[] = {1, static_cast<int64_t>(ids.size())};
    const int64_t style_shape[] = {1, 256};
    const int64_t speed_shape[] = {1};
    OrtValue* inputs[3] = {};
    check(api_->CreateTensorWithDataAsOrtValue(cpu_, ids.data(), ids.size() * sizeof(int64_t), id_shape, 2,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[0]));
    check(api_->CreateTensorWithDataAsOrtValue(cpu_, style.data(), style.size() * sizeof(float), style_shape, 2,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
    check(api_->CreateTensorWithDataAsOrtValue(cpu_, &speed, sizeof speed, speed_shape, 1,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[2]));
    const char* input_names[] = {"input_ids", "style", "speed"};
    const char* output_names[] = {"waveform"};
    OrtValue* output = nullptr;
    check(api_->Run(session_, nullptr, input_names, inputs, 3, output_names, 1, &output));
    float* data = nullptr;
    check(api_->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api_->GetTensorTypeAndShape(output, &info));
    size_t count = 0;
    check(api_->GetTensorShapeElementCount(info, &count));
    api_->ReleaseTensorTypeAndShapeInfo(info);
    std::vector<float> samples(data, data + count);
    api_->ReleaseValue(output);
    for (OrtValue* v : inputs) api_->ReleaseValue(v);
    return samples;
  }

 private:
  // A null status means success. The message is copied before ReleaseStatus, because the text
  // belongs to the status.
  void check(OrtStatus* status) {
    if (!status) return;
    const std::string message = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    die("bare runtime: " + message);
  }

  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* cpu_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // With no argument, 50 sentences.
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 50;
  std::printf("speak_bench: %u cores\n", std::thread::hardware_concurrency());

  morvel::testing::TempDir scratch;
  std::string models;
  std::vector<std::string> sentences;
  // Cycles the ten sentences: with count 50, index i % 10 repeats each one five times.
  auto english = [&] {
    for (std::size_t i = 0; i < count; ++i) sentences.emplace_back(kEnglish[i % std::size(kEnglish)]);
  };
  if (const char* real = std::getenv("MORVEL_BENCH_MODELS")) {
    models = real;
    english();
    std::printf("models: %s\n", models.c_str());
  } else {
    models = scratch.path().string();
    must(speak::testing::make_kokoro_standin("speech", scratch.path() / speak::kKokoroModel));
    const std::filesystem::path shared = MORVEL_PRONOUNCING_DIR;
    // Both dictionaries are linked into the scratch folder, so load_dictionaries(models) reads
    // everything from one place.
    if (std::filesystem::is_directory(shared)) {
      for (std::string_view name : {speak::kGoldDictionary, speak::kSilverDictionary})
        std::filesystem::create_symlink(shared / name, scratch.path() / name);
      english();
      std::printf("models: the stand-in speech model, the real voice, the real dictionaries of %s\n",
                  shared.c_str());
    } else {
      // The large generated dictionary becomes the silver one and a 1,000-word one the gold. The
      // sentences are drawn from the large one's own words.
      const std::string dictionary = speak::testing::generated_dictionary(100'000, 1);
      std::ofstream(scratch.path() / speak::kSilverDictionary) << dictionary;
      std::ofstream(scratch.path() / speak::kGoldDictionary) << speak::testing::generated_dictionary(1'000, 2);
      sentences = made_up_sentences(dictionary, count);
      std::printf("models: the stand-in speech model, the real voice, a generated 100,000-word dictionary\n");
    }
  }
  // Only a real models folder is expected to hold the voice; otherwise the voice comes from the
  // build-time path, as the printed line says.
  const std::string voice_path =
      std::getenv("MORVEL_BENCH_MODELS") ? speak::in_folder(models, speak::kKokoroVoice) : MORVEL_KOKORO_VOICE;

  // Dictionaries.
  const std::string gold_path = speak::in_folder(models, speak::kGoldDictionary);
  const std::string silver_path = speak::in_folder(models, speak::kSilverDictionary);
  speak::Lexicon lexicon;
  // Each round reassigns `lexicon`, and the last load is the one the conversion below uses.
  const double load = best_of(5, [&] { lexicon = must(speak::load_dictionaries(models)); });
  // The floor reads and parses both files with one parser per round. The printed ratio is parse /
  // load, so 40 ms against 80 ms prints 0.50.
  const double parse = best_of(5, [&] {
    simdjson::dom::parser parser;
    for (const std::string& path : {gold_path, silver_path}) {
      simdjson::padded_string text = simdjson::padded_string::load(path).value();
      if (parser.parse(text).error()) die("parsing " + path);
    }
  });
  std::printf("dictionaries: %zu words loaded in %.1f ms; bare JSON parse %.1f ms; ratio %.2f\n", lexicon.size(),
              load * 1e3, parse * 1e3, parse / load);

  // Grapheme to phoneme.
  std::vector<std::string> phonemes;
  std::size_t converted = 0;
  const auto g2p_start = Clock::now();
  // Runs for at least one second and at least one full pass over the sentences. Only that first
  // pass's results are kept, in sentence order, e.g. at 10,000 sentences/s over 50 sentences,
  // about 10,000 are converted but 50 kept.
  while (seconds_since(g2p_start) < 1.0 || converted < sentences.size()) {
    std::string p = speak::to_phonemes(lexicon, sentences[converted % sentences.size()]);
    if (phonemes.size() < sentences.size()) phonemes.push_back(std::move(p));
    ++converted;
  }
  std::printf("to_phonemes: %.0f sentences/s\n", static_cast<double>(converted) / seconds_since(g2p_start));

  // Synthesis.
  const int threads = must(speak::speak_threads_here());
  const std::string model_path = speak::in_folder(models, speak::kKokoroModel);
  // The runtime is loaded from the folder holding the library the build names.
  const OrtApi* api = must(onnx::load_runtime(std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path()));
  // The same thread count goes to this session and to BareRun, so both sides compute with equal
  // threads.
  speak::Synthesizer synthesizer{must(onnx::Session::open(model_path, {.intra_op_threads = threads})),
                                 must(speak::read_kokoro_voice(voice_path))};
  BareRun bare(api, model_path, threads);
  std::vector<std::vector<int64_t>> bare_ids;
  std::vector<std::vector<float>> bare_styles;
  for (const std::string& p : phonemes) {
    std::vector<int64_t> ids = speak::phoneme_ids(p);
    // Empty or over-long id lists end the run before any timing.
    if (ids.empty() || ids.size() > speak::kMostIds) die("a sentence the model does not take: " + p);
    // The style row is picked by the unpadded length, and then a 0 is added at each end: 40 ids
    // take style_for(40) and become a tensor of 42.
    const auto row = synthesizer.voice.style_for(ids.size());
    bare_styles.emplace_back(row.begin(), row.end());
    ids.insert(ids.begin(), 0);
    ids.push_back(0);
    bare_ids.push_back(std::move(ids));
  }
  std::size_t audio_samples = 0;
  // Resets the sample count each round, so it holds one round's total rather than a running sum.
  auto ours_once = [&] {
    audio_samples = 0;
    for (const std::string& p : phonemes) audio_samples += must(speak::synthesize(synthesizer, p, 1.0f)).size();
  };
  auto bare_once = [&] {
    // The returned waveforms are dropped, but run still copies each one out, as the floor comment
    // above says.
    for (std::size_t i = 0; i < bare_ids.size(); ++i) bare.run(bare_ids[i], bare_styles[i], 1.0f);
  };
  // One untimed call of each, so session warm-up lands in neither timing.
  ours_once();  // warm both sessions up
  bare_once();
  // Alternating rounds, so a busy spell of the machine falls on both.
  double ours = 1e300, floor = 1e300;
  // Five alternating single timings, keeping the smallest of each side.
  for (int round = 0; round < 5; ++round) {
    ours = std::min(ours, best_of(1, ours_once));
    floor = std::min(floor, best_of(1, bare_once));
  }
  // Treats the waveform as 24,000 samples per second: 1,200,000 samples give 50 s of speech.
  const double audio = static_cast<double>(audio_samples) / 24000.0;
  std::printf("synthesize: %zu sentences, %.1f s of speech, %d threads\n", phonemes.size(), audio, threads);
  // Above 1 the helper beat the bare runtime. A 950 ms floor against 1,000 ms ours gives 0.950,
  // just meeting the goal.
  std::printf("  ours %.1f ms (real-time factor %.4f); bare runtime %.1f ms (%.4f); ratio %.3f (goal >= 0.95)\n",
              ours * 1e3, ours / audio, floor * 1e3, floor / audio, floor / ours);
  return 0;
}
