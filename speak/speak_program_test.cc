// morvel-speak end to end, run as the agent runs it: the stand-in speech
// model, the real voice file and small dictionaries in a models folder, the
// inference runtime's own folder, and a sound server of the test's own with
// null sinks at 48000 Hz (the default, "TestSpeaker"), 44100 Hz and 24000 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/base64.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"
#include "speak/samples.h"
#include "speak/testing/material.h"
#include "speak/testing/monitor.h"
#include "voice/testing/helper_run.h"

namespace morvel::speak {
namespace {

using namespace std::chrono_literals;
using morvel::testing::TempDir;
using platform::testing::NullSink;
using platform::testing::PulseServer;
using voice::testing::EventLine;
using voice::testing::HelperRun;
using voice::testing::dump;
using voice::testing::names;

const std::string kHelper = MORVEL_SPEAK_BINARY;
const std::string kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path().string();
constexpr auto kLong = 120s;  // a bound for anything that should take seconds

// The stand-in's speech for n ids at speed 1, and the pause after a sentence.
constexpr std::size_t speech_samples(std::size_t ids) { return 600 * (ids + 2); }
constexpr std::size_t kPause = 3000;

const std::map<std::string, std::string> kWords = {
    {"hello", "həlˈO"}, {"world", "wˈɜɹld"}, {"stop", "stˈɑp"}, {"tone", "tˈOn"}};
// "hello world." is h ə l ˈ O, a space, w ˈ ɜ ɹ l d and "."
constexpr std::size_t kHelloWorldIds = 13;

// Sample i of the stand-in's speech for `ids` ids, as 16-bit PCM: a 440 Hz
// sine at the first style value of the voice's row `ids`.
int16_t standin_pcm(std::size_t ids, std::size_t i) {
  std::ifstream voice(MORVEL_KOKORO_VOICE, std::ios::binary);
  voice.seekg(static_cast<std::streamoff>(ids * 1024));
  float amplitude = 0;
  voice.read(reinterpret_cast<char*>(&amplitude), sizeof amplitude);
  return pcm16(amplitude * std::sin(static_cast<float>(i) * static_cast<float>(2 * M_PI * 440 / 24000)));
}

// Every sample of the "played" lines, in order, with each line's rate and size.
struct Played {
  std::vector<float> samples;
  std::vector<std::size_t> line_sizes;
  std::set<int64_t> rates;
};

Played played_of(const std::vector<EventLine>& lines) {
  Played played;
  for (const EventLine& l : lines) {
    if (l.name() != "played") continue;
    played.rates.insert(l.value.value("rate", int64_t{-1}));
    auto pcm = base64_decode(l.value.value("pcm", ""));
    EXPECT_TRUE(pcm && pcm->size() % 2 == 0) << l.text;
    if (!pcm) continue;
    played.line_sizes.push_back(pcm->size() / 2);
    for (std::size_t i = 0; i + 1 < pcm->size(); i += 2)
      played.samples.push_back(static_cast<int16_t>((*pcm)[i] | ((*pcm)[i + 1] << 8)) / 32767.0f);
  }
  return played;
}

class SpeakProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<void> made = testing::make_models_folder(models(), kWords);
    ASSERT_TRUE(made) << made.error().text();
  }

  std::filesystem::path models() const { return dir_.path() / "models"; }

  void start_server() {
    auto server = PulseServer::start(dir_.path() / "pulse", {},
                                     {{.name = "test_speaker", .description = "TestSpeaker", .rate = 48000},
                                      {.name = "speaker44", .description = "Speaker44", .rate = 44100},
                                      {.name = "speaker24", .description = "Speaker24", .rate = 24000}});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  std::vector<std::pair<std::string, std::string>> sound_env() const {
    if (!server_) return {{"PULSE_SERVER", "unix:" + (dir_.path() / "no-server").string()}};
    return server_->environment();
  }

  // The helper as the agent starts it, plus `args`.
  std::unique_ptr<HelperRun> start(std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {kHelper, "--models", models().string(), "--runtime", kRuntime};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& e : sound_env()) env.push_back(e);
    auto run = HelperRun::start(argv, env, {"MORVEL_OUTPUT", "MORVEL_SPEAK_THREADS"});
    EXPECT_TRUE(run) << run.error().text();
    return run ? std::move(*run) : nullptr;
  }

  // Runs to the end with `input` written and standard input then closed.
  HelperRun::Ending run(std::vector<std::string> args, const std::string& input = "",
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    auto helper = start(std::move(args), std::move(env));
    if (!helper) return {};
    if (!input.empty()) {
      EXPECT_TRUE(helper->send(input));
    }
    helper->close_stdin();
    auto ending = helper->finish(kLong);
    EXPECT_TRUE(ending) << ending.error().text();
    return ending ? std::move(*ending) : HelperRun::Ending{};
  }

  // The samples of a WAV file the helper wrote.
  std::vector<int16_t> wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 44u) << path;
    if (bytes.size() < 44) return {};
    uint32_t data_size = 0;
    std::memcpy(&data_size, bytes.data() + 40, 4);
    EXPECT_EQ(data_size + 44, bytes.size());
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
  }

  TempDir dir_;
  std::unique_ptr<PulseServer> server_;
};

TEST_F(SpeakProgram, UnknownArgumentsAreRefused) {
  for (const std::string arg : {"-t", "--Tone", "--TEXT", "speak", "--report-played=1"}) {
    const auto ending = run({"--tone", arg});
    ASSERT_EQ(ending.rest.size(), 1u) << arg << "\n" << dump(ending.rest);
    EXPECT_EQ(ending.rest[0].text,
              R"({"detail":"unknown argument )" + arg + R"(","event":"failed","reason":"usage"})");
    EXPECT_EQ(ending.status.code, 1);
  }
}

TEST_F(SpeakProgram, LoadingFailuresAreModelFailures) {
  const std::string wav = dir_.file("out.wav");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string detail;  // a prefix of the detail
  };
  const std::string m = models().string();
  const Case cases[] = {
      {"no model", [&] { std::filesystem::remove(models() / "kokoro-82m-v1.0-uint8.onnx"); },
       "loading " + m + "/kokoro-82m-v1.0-uint8.onnx: "},
      {"empty voice", [&] { std::filesystem::remove(models() / "kokoro-voice-af-heart.bin"); std::ofstream(models() / "kokoro-voice-af-heart.bin"); },
       m + "/kokoro-voice-af-heart.bin is not a Kokoro voice"},
      {"odd voice", [&] { std::filesystem::remove(models() / "kokoro-voice-af-heart.bin"); std::ofstream(models() / "kokoro-voice-af-heart.bin") << std::string(1023, 'x'); },
       m + "/kokoro-voice-af-heart.bin is not a Kokoro voice"},
      {"no dictionaries", [&] { std::filesystem::remove(models() / "misaki-us-gold.json"); std::filesystem::remove(models() / "misaki-us-silver.json"); },
       "reading " + m + "/misaki-us-gold.json: No such file or directory"},
      {"bad dictionary", [&] { std::ofstream(models() / "misaki-us-silver.json") << "[]"; },
       "reading a pronouncing dictionary: "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::make_models_folder(models(), kWords));  // whole again
    c.damage();
    const auto ending = run({"--text", "hello.", "--wav", wav});
    ASSERT_EQ(names(ending.rest), std::vector<std::string>{"failed"}) << c.name << "\n" << dump(ending.rest);
    EXPECT_EQ(ending.rest[0].value["reason"], "model") << c.name;
    EXPECT_TRUE(ending.rest[0].value["detail"].get<std::string>().starts_with(c.detail))
        << c.name << ": " << ending.rest[0].text;
    EXPECT_EQ(ending.status.code, 1) << c.name;
  }

  // The runtime itself.
  auto helper = HelperRun::start({kHelper, "--models", m, "--runtime", dir_.file("nowhere"), "--text", "hello."}, {});
  ASSERT_TRUE(helper);
  auto ending = (*helper)->finish(kLong);
  ASSERT_TRUE(ending);
  ASSERT_EQ(names(ending->rest), std::vector<std::string>{"failed"});
  EXPECT_EQ(ending->rest[0].value["reason"], "model");
  EXPECT_TRUE(ending->rest[0].value["detail"].get<std::string>().starts_with("loading " + dir_.file("nowhere") + "/libonnxruntime.so: "));
}

TEST_F(SpeakProgram, WavOutputHoldsEverySentenceAndItsPause) {
  const std::string wav = dir_.file("speech.wav");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> events;
    std::size_t samples;
  };
  const std::size_t hello_world = speech_samples(kHelloWorldIds) + kPause;
  const Case cases[] = {
      {{"--text", "hello world."}, "", {"done"}, hello_world},
      {{"--text", "hello world.", "--speed", "fast"}, "", {"done"}, hello_world},
      {{"--text", "hello world.", "--speed", "2", "--speed", "fast"}, "", {"done"}, hello_world},
      {{"--text", "hello world.", "--speed", "2"}, "", {"done"}, speech_samples(kHelloWorldIds) / 2 + kPause},
      // Any speed that reads goes to the model as it stands.
      {{"--text", "hello world.", "--speed", "4"}, "", {"done"}, speech_samples(kHelloWorldIds) / 4 + kPause},
      // Four sentences: "Wait." and "what?" have no known letters, so only
      // their marks are said.
      {{"--text", "Wait... what?"}, "", {"done"}, 4 * (speech_samples(1) + kPause)},
      // A value is the next argument whatever it is: the text "--tone".
      {{"--text", "--tone"}, "", {"done"}, speech_samples(4) + kPause},
      // Prepared mode: blank text; the first line is the text, never a command.
      {{"--text", "  "}, "stop\n", {"ready", "done"}, speech_samples(5) + kPause},
      {{}, "hello world.\r\n", {"ready", "done"}, hello_world},
      {{}, "hello world.", {"ready", "done"}, hello_world},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(wav);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--wav", wav});
    const auto ending = run(args, c.input);
    EXPECT_EQ(names(ending.rest), c.events) << c.args[0] << "\n" << dump(ending.rest);
    EXPECT_EQ(ending.status.code, 0);
    EXPECT_EQ(wav_samples(wav).size(), c.samples) << (c.args.empty() ? c.input : c.args[1]);
    EXPECT_TRUE(std::regex_search(ending.err, std::regex(R"(^loaded in \d+ ms, made \d+\.\d s of speech in \d+ ms\n$)")))
        << ending.err;
  }
}

TEST_F(SpeakProgram, WavSamplesAreTheModelsSpeech) {
  const std::string wav = dir_.file("speech.wav");
  const auto ending = run({"--text", "hello world.", "--wav", wav});
  ASSERT_EQ(names(ending.rest), std::vector<std::string>{"done"}) << dump(ending.rest);
  const std::vector<int16_t> samples = wav_samples(wav);
  ASSERT_EQ(samples.size(), speech_samples(kHelloWorldIds) + kPause);
  for (std::size_t i = 0; i < speech_samples(kHelloWorldIds); ++i)
    ASSERT_NEAR(samples[i], standin_pcm(kHelloWorldIds, i), 2) << i;
  for (std::size_t i = speech_samples(kHelloWorldIds); i < samples.size(); ++i) ASSERT_EQ(samples[i], 0) << i;
}

TEST_F(SpeakProgram, ASentenceTooLongForOneRunIsSaidInRuns) {
  // 300 words of 5 ids, their spaces and a full stop: 1800 ids, in runs of 84, 84, 84 and 48 words.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "hello ";
  const std::string wav = dir_.file("long.wav");
  const auto ending = run({"--text", text + ".", "--wav", wav});
  ASSERT_EQ(names(ending.rest), std::vector<std::string>{"done"}) << dump(ending.rest);
  const std::size_t full = 84 * 6 - 1;  // 84 words and the spaces between them
  EXPECT_EQ(wav_samples(wav).size(),
            3 * speech_samples(full) + speech_samples(48 * 6 - 1 + 1) + kPause);  // the last run has the "."
}

TEST_F(SpeakProgram, WavFailuresAndPreparedEndings) {
  const std::string unwritable = dir_.file("no/such/folder/out.wav");
  auto ending = run({"--text", "hello.", "--wav", unwritable});
  ASSERT_EQ(names(ending.rest), std::vector<std::string>{"failed"}) << dump(ending.rest);
  EXPECT_EQ(ending.rest[0].value["reason"], "usage");
  EXPECT_EQ(ending.rest[0].value["detail"], "writing " + unwritable + ": No such file or directory");
  EXPECT_EQ(ending.status.code, 1);
  EXPECT_FALSE(std::filesystem::exists(unwritable + ".part"));

  // Prepared mode ends quietly when no usable line comes.
  for (const std::string input : {"", "\n", "   \t \r\n", "\xff\xfe\n"}) {
    ending = run({"--wav", dir_.file("never.wav")}, input);
    EXPECT_EQ(names(ending.rest), std::vector<std::string>{"ready"}) << dump(ending.rest);
    EXPECT_EQ(ending.status.code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("never.wav")));
  }
}

TEST_F(SpeakProgram, SpeaksOnTheDefaultSpeakerWithPlayedReports) {
  start_server();
  auto helper = start({"--report-played"});
  ASSERT_TRUE(helper);
  auto lines = helper->until("ready", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"ready"}) << dump(lines);
  ASSERT_TRUE(helper->send("hello world. hello world.\n"));
  lines = helper->until("done", kLong);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().name(), "done") << dump(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.name() == "speaking"; }), 1);
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status.code, 0);
  EXPECT_TRUE(ending->rest.empty()) << "\"done\" is not the last line:\n" << dump(ending->rest);
  const Played played = played_of(lines);
  EXPECT_EQ(played.rates, std::set<int64_t>{48000});
  for (std::size_t size : played.line_sizes) EXPECT_GE(size, 960u);

  // Twice the speech at 48 kHz, a pause of at least 6000 silent samples
  // between the sentences, and silence to the end. A buffer filled while the
  // main thread held the queue is silent too, so silences are not counted as
  // runs; and a reporter starved on a busy machine loses blocks by design,
  // so the speech is covered nearly, not exactly.
  const std::size_t sounding =
      std::count_if(played.samples.begin(), played.samples.end(), [](float x) { return x != 0.0f; });
  const double speech = 2.0 * 2 * speech_samples(kHelloWorldIds);
  EXPECT_LE(static_cast<double>(sounding), speech + 8);
  EXPECT_GE(static_cast<double>(sounding), 0.95 * speech);
  std::vector<std::size_t> silences;  // the length of every silent run
  std::size_t silent_run = 0;
  for (float x : played.samples) {
    if (x != 0.0f && silent_run > 0) silences.push_back(silent_run);
    silent_run = x != 0.0f ? 0 : silent_run + 1;
  }
  EXPECT_TRUE(std::ranges::any_of(silences, [](std::size_t n) { return n >= 2 * kPause; }))
      << "no pause between the sentences";
  // The pause after the last sentence, then what finish_playback waits through.
  EXPECT_GE(silent_run, 2 * kPause + 960);
}

TEST_F(SpeakProgram, ChoosesTheSpeakerByName) {
  start_server();
  struct Case {
    std::string output;
    int64_t rate;
  };
  for (const Case& c : {Case{"Speaker44", 44100}, Case{"Speaker24", 24000}, Case{"No Such Speaker", 48000},
                        Case{"speaker44", 48000}}) {
    auto helper = start({"--report-played", "--text", "hello world."}, {{"MORVEL_OUTPUT", c.output}});
    ASSERT_TRUE(helper);
    auto lines = helper->until("done", kLong);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back().name(), "done") << c.output << "\n" << dump(lines);
    const Played played = played_of(lines);
    EXPECT_EQ(played.rates, std::set<int64_t>{c.rate}) << c.output;
    if (c.rate == 24000) {
      // Unchanged at the model's rate: the played speech is its samples.
      // (Only the first fill's, which holds the start of the queue whatever
      // the machine's load.)
      ASSERT_GE(played.samples.size(), 600u);
      for (std::size_t i = 0; i < 600; ++i) ASSERT_NEAR(played.samples[i] * 32767.0f, standin_pcm(kHelloWorldIds, i), 2) << i;
    }
    helper->close_stdin();
    ASSERT_TRUE(helper->finish(kLong));
  }
}

TEST_F(SpeakProgram, StopsBeforeASentenceOrCutsWhatIsQueued) {
  start_server();
  // Standard input already at its end: the output opens, nothing is said.
  auto ending = run({"--text", "hello world."});
  EXPECT_TRUE(ending.rest.empty()) << dump(ending.rest);
  EXPECT_EQ(ending.status.code, 0);

  // The stop comes with the line: seen before the first sentence.
  ending = run({}, "hello world.\nstop\n");
  EXPECT_EQ(names(ending.rest), std::vector<std::string>{"ready"}) << dump(ending.rest);
  EXPECT_EQ(ending.status.code, 0);

  // A stop while 45 s of speech are queued: the queue is dropped at once,
  // and "done" follows, as the last sentence had been handed over.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "hello ";
  auto helper = start({"--text", text});
  ASSERT_TRUE(helper);
  auto lines = helper->until("speaking", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"speaking"}) << dump(lines);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper->send("stop\n"));
  lines = helper->until("done", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"done"}) << dump(lines);
  EXPECT_LT(lines.back().at - stopped_at, 20s) << "the queued speech was played out instead of dropped";
  auto end = helper->finish(kLong);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.code, 0);
}

TEST_F(SpeakProgram, TheChimeOnTheSpeaker) {
  start_server();
  auto recording = testing::MonitorRecording::start(server_->environment(), "test_speaker", 48000, dir_.file("chime.raw"));
  ASSERT_TRUE(recording) << recording.error().text();
  // The agent's sound test: --tone alone, no models, standard input held open.
  auto helper = HelperRun::start({kHelper, "--tone"}, server_->environment(), {"MORVEL_OUTPUT"});
  ASSERT_TRUE(helper);
  auto lines = (*helper)->until("done", kLong);
  ASSERT_EQ(names(lines), (std::vector<std::string>{"speaking", "done"})) << dump(lines);
  auto ending = (*helper)->finish(kLong);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status.code, 0);
  auto heard = (*recording)->stop();
  ASSERT_TRUE(heard) << heard.error().text();

  // The chime as it sounded, without the gaps a busy machine may put in when
  // the server runs dry: runs of exact zeros longer than a zero crossing.
  std::vector<float> chime;
  std::size_t zeros = 0;
  for (float x : *heard) {
    zeros = x == 0.0f ? zeros + 1 : 0;
    if (zeros < 8) chime.push_back(x);
  }
  float peak = 0;
  std::size_t start = chime.size();
  for (std::size_t i = 0; i < chime.size(); ++i) {
    peak = std::max(peak, std::abs(chime[i]));
    if (start == chime.size() && std::abs(chime[i]) > 0.01f) start = i;
  }
  EXPECT_LE(peak, 0.2f + 1e-3f);
  EXPECT_GT(peak, 0.19f);
  ASSERT_LT(start + 48000 * 6 / 10, chime.size()) << "the chime was not heard";
  // The frequency of 20 ms windows, by zero crossings: 660 Hz through the
  // first 0.28 s, 990 Hz through the next 0.42 s.
  auto frequency_at = [&](double seconds) {
    const std::size_t from = start + static_cast<std::size_t>(seconds * 48000);
    int crossings = 0;
    for (std::size_t i = from + 1; i < from + 960; ++i) crossings += (chime[i - 1] < 0) != (chime[i] < 0);
    return crossings / 2.0 / 0.02;
  };
  for (double t = 0.02; t < 0.24; t += 0.02) EXPECT_NEAR(frequency_at(t), 660, 60) << t;
  for (double t = 0.30; t < 0.56; t += 0.02) EXPECT_NEAR(frequency_at(t), 990, 60) << t;
}

TEST_F(SpeakProgram, TheChimeIsCutWhenInputEnds) {
  start_server();
  const auto ending = run({"--tone", "--report-played"});
  const std::vector<std::string> events = names(ending.rest);
  ASSERT_GE(events.size(), 2u) << dump(ending.rest);
  EXPECT_EQ(events.front(), "speaking");
  EXPECT_EQ(events.back(), "done");
  EXPECT_EQ(ending.status.code, 0);
  const Played played = played_of(ending.rest);
  const std::size_t sounding = std::count_if(played.samples.begin(), played.samples.end(), [](float x) { return x != 0; });
  EXPECT_LT(sounding, 48000 * 7 / 10 / 2) << "the chime played on after its input ended";
}

TEST_F(SpeakProgram, NoSoundServerIsASpeakerFailure) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--tone"}, {"--text", "hello."}}) {
    const auto ending = run(args);
    ASSERT_EQ(names(ending.rest), std::vector<std::string>{"failed"}) << dump(ending.rest);
    EXPECT_EQ(ending.rest[0].value["reason"], "speaker");
    EXPECT_TRUE(ending.rest[0].value["detail"].get<std::string>().starts_with("connecting to the sound server: "));
    EXPECT_EQ(ending.status.code, 1);
  }
}

}  // namespace
}  // namespace morvel::speak
