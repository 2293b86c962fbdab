// morvel-wake end to end, run as the agent runs it: the inference runtime
// through LD_LIBRARY_PATH, a models folder with a SentencePiece model
// trained at test time, a stand-in transducer whose speech yields the
// pieces of "hey morvel", the published legacy voice-activity model, and a
// sound server of the test's own with a pipe source fed espeak-ng speech in
// real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"
#include "voice/testing/helper_run.h"
#include "voice/testing/material.h"
#include "voice/wav.h"
#include "wake/testing/material.h"

namespace morvel::wake {
namespace {

using namespace std::chrono_literals;
using morvel::testing::TempDir;
using platform::testing::FifoWriter;
using platform::testing::PulseServer;
using voice::testing::EventLine;
using voice::testing::HelperRun;

// The helper under test, from a compile definition; run() puts it first in every argument list.
const std::string kHelper = MORVEL_WAKE_BINARY;
// The folder of the inference runtime library, which every run gets as LD_LIBRARY_PATH.
const std::string kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path().string();
constexpr auto kLong = 120s;  // a bound for anything that should take seconds
// Joined to certain pieces both in the spotter built at suite setup and in the pieces the tests
// expect back, so the two spellings match.
const std::string kMark = "\xE2\x96\x81";

using voice::testing::dump;
using voice::testing::names;

// Shared by all tests of the suite: shared_ holds the models folder and the 16 kHz spoken wake
// phrase, built once; each test gets its own dir_, and gets a sound server and microphone writer
// only after start_server().
class WakeHelperTest : public ::testing::Test {
 protected:
  // Builds the models folder with the piece list the spotter will answer with, then speaks the
  // phrase and resamples it; a failed ASSERT returns from this function early, so later files go
  // unmade and the tests using them fail.
  static void SetUpTestSuite() {
    shared_ = new TempDir;
    Result<void> made =
        testing::make_models_folder(models(), {kMark + "HE", "Y", kMark + "M", "O", "R", "VE", "L"});
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(voice::testing::speak_to_wav("hey morvel", shared_->path() / "spoken.wav"));
    // sox writes the spoken file again at 16000 Hz, the rate of every file these tests pass to
    // --wav.
    ASSERT_TRUE(voice::testing::sox({(shared_->path() / "spoken.wav").string(), "-r", "16000",
                                     (shared_->path() / "spoken16.wav").string()}));
  }
  // shared_ is set before any ASSERT in setup can return, so it is always set when this runs.
  static void TearDownTestSuite() { delete shared_; }
  static std::filesystem::path models() { return shared_->path() / "models"; }
  static std::filesystem::path spoken() { return shared_->path() / "spoken16.wav"; }

  // Starts the helper with the given arguments; after any caller entries, the environment gets the
  // runtime path, PULSE_SERVER once start_server() has run, and OMP_WAIT_POLICY=PASSIVE so idle
  // OpenMP threads sleep rather than spin. On failure it records a nonfatal failure and returns
  // null.
  std::unique_ptr<HelperRun> run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), kHelper);
    env.emplace_back("LD_LIBRARY_PATH", kRuntime);
    if (server_) env.emplace_back("PULSE_SERVER", server_->address());
    env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
    auto started = HelperRun::start(args, env, {"MORVEL_INPUT", "MORVEL_ECHO_DUMP", "MORVEL_ECHO_OUTPUT"});
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  // Runs to the end; the lines, standard error and exit code.
  struct Ran {
    std::vector<EventLine> lines;
    std::string err;
    // Stays -1 when the run could not start or finish, or when the exit status carries no code.
    int code = -1;
  };
  // Closes standard input at once, so the helper sees the end of its commands, then waits up to
  // kLong; every line it printed comes back as rest, since none was read before. Any failure gives
  // an empty Ran, which the callers' line-count checks then catch.
  Ran run_to_end(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    auto helper = run(std::move(args), std::move(env));
    if (!helper) return {};
    helper->close_stdin();
    auto ending = helper->finish(kLong);
    EXPECT_TRUE(ending) << ending.error().text();
    if (!ending) return {};
    // With value_or(-1), an exit status without a code reads as -1, which never equals the 0 or 1
    // the tests expect.
    return {ending->rest, ending->err, ending->status.code.value_or(-1)};
  }

  // Starts a sound server under dir_ with one pipe-fed source, test_mic, also passed as the last
  // argument, and a writer feeding that source's pipe as 16 kHz mono, the format speech() returns.
  // Call it before run() so the helper gets PULSE_SERVER.
  void start_server() {
    auto server = PulseServer::start(dir_.path() / "pulse", {{.name = "test_mic", .description = "TestMic"}}, {}, "test_mic");
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    mic_ = std::make_unique<FifoWriter>(server_->fifo("test_mic"), 16000, 1);
  }

  // The wake phrase as 16 kHz mono 16-bit samples, made in dir_; on failure a nonfatal failure is
  // recorded and an empty vector is played instead.
  std::vector<int16_t> speech() {
    Result<std::vector<int16_t>> s = voice::testing::spoken("hey morvel", 16000, 1, dir_.path());
    EXPECT_TRUE(s) << s.error().text();
    return s.value_or(std::vector<int16_t>{});
  }

  static TempDir* shared_;
  TempDir dir_;
  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<FifoWriter> mic_;  // after the server: stops writing before it goes
};
TempDir* WakeHelperTest::shared_ = nullptr;

// The whole failed event; tests compare it with EXPECT_EQ, so any extra or differently worded
// field fails the match.
nlohmann::json failed(const std::string& reason, const std::string& detail) {
  return {{"event", "failed"}, {"reason", reason}, {"detail", detail}};
}

// Each refused start prints exactly one line, a failed event, and exits 1. empty-kws holds only
// the spotter's piece model, so the encoder is missing; other holds a full spotter copy beside a
// voice-activity model of a different layout, which the gate refuses.
TEST_F(WakeHelperTest, RefusedStarts) {
  const std::string m = models().string();
  std::filesystem::create_directories(dir_.path() / "empty-kws");
  std::filesystem::copy(models() / "kws-gigaspeech-3.3M" / "bpe.model", dir_.path() / "empty-kws");
  const std::string other_gate = dir_.file("other");
  std::filesystem::create_directories(other_gate + "/kws-gigaspeech-3.3M");
  std::filesystem::copy(models() / "kws-gigaspeech-3.3M", other_gate + "/kws-gigaspeech-3.3M");
  ASSERT_TRUE(voice::testing::make_vad_model("other-layout", other_gate + "/silero-vad.onnx"));
  struct Case {
    std::vector<std::string> args;
    nlohmann::json event;
  };
  for (const Case& c : {
           // The first case passes no arguments and fails on the spotter's piece model; two given
           // phrases still end in no wake phrase, so neither was taken; the last case reads a file
           // with --wav, so it reaches the gate without a sound server.
           Case{{}, failed("model", "reading kws-gigaspeech-3.3M/bpe.model: No such file or directory")},
           Case{{"--models", m}, failed("usage", "no wake phrase to listen for")},
           Case{{"--models", m, "--phrase", "hi", "--phrase", "hey siri"}, failed("usage", "no wake phrase to listen for")},
           Case{{"--models", m, "--loud"}, failed("usage", "unknown argument --loud")},
           Case{{"--enrol", "come on"}, failed("usage", "too-short")},
           Case{{"--enrol", "hey there friend"}, failed("usage", "--enrol needs --guard <whisper model>")},
           Case{{"--keywords", dir_.file("none.txt")}, failed("usage", "No such file or directory")},
           Case{{"--models", m, "--phrase", "hey morvel", "--enrolment", R"({"hey morvel": {"pieces": []}})"},
                failed("usage", "--enrolment: missing field `spellings` at line 1 column 29")},
           Case{{"--models", m, "--kws", dir_.file("empty-kws"), "--phrase", "hey morvel"},
                failed("model", "no encoder model in " + dir_.file("empty-kws"))},
           Case{{"--models", other_gate, "--phrase", "hey morvel", "--wav", spoken().string()},
                failed("model", "the speech gate would not load")},
       }) {
    // Each case runs with standard input closed; r.err is printed only to explain a failure.
    const Ran r = run_to_end(c.args);
    ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines) << r.err;
    EXPECT_EQ(r.lines[0].value, c.event);
    EXPECT_EQ(r.code, 1);
  }
}

// --check prints a single checked event and exits 0 whether or not the phrase is accepted; an
// accepted phrase comes back lower-cased with runs of spaces collapsed, as with "Hey There
// Friend", along with the pieces it splits into.
TEST_F(WakeHelperTest, PhraseCheck) {
  for (auto [phrase, answer] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"Hey There  Friend",
            {{"event", "checked"}, {"ok", true}, {"phrase", "hey there friend"},
             {"pieces", kMark + "HE Y " + kMark + "THE RE " + kMark + "FRIEND"}}},
           {"hi", {{"event", "checked"}, {"ok", false}, {"reason", "too-short"}}},
       }) {
    const Ran r = run_to_end({"--models", models().string(), "--check", phrase});
    // The agent reads the whole output as one JSON value.
    ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines);
    EXPECT_EQ(r.lines[0].value, answer);
    EXPECT_EQ(r.code, 0);
  }
}

// a.wav is the 16 kHz phrase, b.wav the same at 48 kHz with a second of silence before and after,
// broken.wav is no WAV, and b.far.wav sits beside b.wav as its companion; every run adds --no-far.
TEST_F(WakeHelperTest, MeasuringFiles) {
  const std::filesystem::path folder = dir_.path() / "recordings";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(spoken(), folder / "a.wav");
  ASSERT_TRUE(voice::testing::sox({spoken().string(), "-r", "48000", (folder / "b.wav").string(), "pad", "1", "1"}));
  std::ofstream(folder / "broken.wav") << "not a wave";
  std::filesystem::copy_file(spoken(), folder / "b.far.wav");  // a companion is no input
  std::filesystem::create_directories(dir_.path() / "nothing");
  const std::vector<std::string> base{"--models", models().string(), "--phrase", "hey morvel", "--no-far"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  {  // One file: its wake, with the file and the end of its chunk; no summary.
    const Ran r = run_to_end(with({"--wav", (folder / "a.wav").string()}));
    ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines) << r.err;
    EXPECT_EQ(r.lines[0].value["event"], "heard");
    EXPECT_EQ(r.lines[0].value["file"], "a.wav");
    const double at = r.lines[0].value["at"].get<double>();
    // at is a whole tenth of a second: 1.2 passes, since round(12)/10 is 1.2, while 1.23 fails,
    // since round(12.3)/10 is 1.2.
    EXPECT_EQ(std::round(at * 10) / 10, at);
    EXPECT_EQ(r.code, 0);
  }
  {  // A folder: each readable file in order, the unreadable one counted.
    const Ran r = run_to_end(with({"--wav", folder.string()}));
    // Files come in name order, b.far.wav is skipped and broken.wav produces no event of its own.
    EXPECT_EQ(names(r.lines), (std::vector<std::string>{"heard", "heard", "measured"})) << dump(r.lines);
    EXPECT_EQ(r.lines[0].value["file"], "a.wav");
    EXPECT_EQ(r.lines[1].value["file"], "b.wav");
    const nlohmann::json& measured = r.lines.back().value;
    // files counts a, b and broken but not the companion; wakes counts the two heard lines.
    EXPECT_EQ(measured["files"], 3);
    EXPECT_EQ(measured["wakes"], 2);
    const double hours = measured["hours"].get<double>();
    // Two files of at least half a second each: 2 × 0.5 / 3600 ≈ 0.000278 hours is the floor.
    EXPECT_GT(hours, 2 * 0.5 / 3600);
    // per_hour is wakes over hours; for example, 2 wakes over 0.001 hours gives 2000.
    EXPECT_NEAR(measured["per_hour"].get<double>(), 2 / hours, 1e-6);
    // The unreadable file is reported on standard error only, not as an event.
    EXPECT_NE(r.err.find("cannot read " + (folder / "broken.wav").string()), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 0);
  }
  {  // Nothing to measure: nothing said.
    // An empty folder yields not even a measured line with zero files.
    const Ran r = run_to_end(with({"--wav", (dir_.path() / "nothing").string()}));
    EXPECT_TRUE(r.lines.empty()) << dump(r.lines);
    EXPECT_EQ(r.code, 0);
  }
}

// The spotter's settings reach it as they were given: a threshold no
// detection can pass hears nothing, 0 paths is the spotter's own default,
// and a negative count, on which it would abort, is refused up front.
TEST_F(WakeHelperTest, SpotterSettingsReachTheSpotterAsGiven) {
  struct Case {
    std::vector<std::string> settings;
    std::vector<std::string> events;
    int code;
  };
  for (const Case& c : {Case{{}, {"heard"}, 0}, Case{{"--threshold", "nan"}, {}, 0}, Case{{"--paths", "0"}, {"heard"}, 0},
                        Case{{"--paths", "-3"}, {"failed"}, 1}}) {
    std::vector<std::string> args{"--models", models().string(), "--phrase", "hey morvel", "--no-far", "--wav",
                                  spoken().string()};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    const Ran r = run_to_end(args);
    // A label for failure messages built from the setting's flag and value, such as "--paths 0";
    // every nonempty case has exactly two entries.
    const std::string name = c.settings.empty() ? "defaults" : c.settings[0] + " " + c.settings[1];
    EXPECT_EQ(names(r.lines), c.events) << name << "\n" << dump(r.lines) << r.err;
    EXPECT_EQ(r.code, c.code) << name;
    // Only the refused case has its whole event checked; at(0) throws rather than reading past an
    // empty list.
    if (c.code == 1) EXPECT_EQ(r.lines.at(0).value, failed("usage", "--paths must be 0 or more, not -3"));
  }
}

// Mean square of the samples from index from to the end; the callers pass 16000, skipping the
// first second at 16 kHz. For {0, 0, 1, -1} from 2 it is (1 + 1) / 2 = 1.
double power(const std::vector<float>& samples, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return sum / double(samples.size() - from);
}

// The microphone hears only the computer's own speech (0.6 of it, 20 ms
// late); the far companion holds what was played. The dump is what the
// canceller left.
TEST_F(WakeHelperTest, MeasuringWithAFarCompanionDumpsTheCancelledSignal) {
  const std::filesystem::path in = dir_.path() / "in", out = dir_.path() / "out";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  // Four seconds of 16 kHz 16-bit mono white noise at volume 0.3, the played signal.
  ASSERT_TRUE(voice::testing::sox({"-n", "-r", "16000", "-b", "16", "-c", "1", (in / "room.far.wav").string(),
                                   "synth", "4", "whitenoise", "vol", "0.3"}));
  // The microphone file: the far signal padded with 0.02 s (320 samples) of silence at the start,
  // cut back to 4 s and scaled by 0.6.
  ASSERT_TRUE(voice::testing::sox({(in / "room.far.wav").string(), (in / "room.wav").string(), "pad", "0.02", "0",
                                   "trim", "0", "4", "vol", "0.6"}));
  // There is no --no-far here, so room.far.wav is taken as the companion of room.wav;
  // MORVEL_ECHO_DUMP names the folder the cancelled signal is written to under the input's name.
  const Ran r = run_to_end({"--models", models().string(), "--phrase", "hey morvel", "--wav", (in / "room.wav").string()},
                           {{"MORVEL_ECHO_DUMP", out.string()}});
  EXPECT_EQ(r.code, 0) << r.err;

  std::ifstream file(out / "room.wav", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A 44-byte header is assumed: the format code at byte 20, the data tag at byte 36 and the
  // samples from byte 44.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes[20], 3);  // IEEE floating point
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // Four bytes per 32-bit float sample.
  std::vector<float> cancelled((bytes.size() - 44) / 4);
  std::memcpy(cancelled.data(), bytes.data() + 44, cancelled.size() * 4);
  // A whole number of 160-sample blocks, 10 ms each at 16 kHz.
  EXPECT_EQ(cancelled.size() % 160, 0u);
  // 5 × 16000 − 160 = 79840 samples: the 4 s file plus a second of silence, less at most one
  // block.
  EXPECT_GE(cancelled.size(), 5u * 16000 - 160);  // the file and its second of silence

  Result<voice::WavAudio> heard = voice::read_wav(in / "room.wav");
  ASSERT_TRUE(heard);
  // Cut to the input's length so the trailing silence does not lower the residue's power.
  cancelled.resize(heard->samples.size());
  // The ratio in decibels over everything after the first second; 10 dB means the residue keeps at
  // most a tenth of the heard power, so 0.01 heard over 0.001 left gives 10·log10(10) = 10 dB.
  const double reduction = 10 * std::log10(power(heard->samples, 16000) / power(cancelled, 16000));
  EXPECT_GE(reduction, 10.0) << "the echo fell by only " << reduction << " dB";
  // No .part file may be left beside the finished dump.
  EXPECT_FALSE(std::filesystem::exists(out / "room.wav.part"));
}

// Both endings, a stop line or closing standard input, must end the helper with no further line
// and exit 0.
TEST_F(WakeHelperTest, ListeningStopsOnStopOrTheEndOfInput) {
  start_server();
  // A fresh helper for each ending, on the same sound server.
  for (const bool by_word : {true, false}) {
    auto helper = run({"--models", models().string(), "--phrase", "hey morvel"});
    auto lines = helper->until("listening", kLong);
    ASSERT_EQ(names(lines), std::vector<std::string>{"listening"}) << dump(lines);
    EXPECT_EQ(lines[0].value, (nlohmann::json{{"event", "listening"}, {"echo", true}}));
    if (by_word)
      ASSERT_TRUE(helper->send("stop\n"));
    else
      helper->close_stdin();
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->rest.empty()) << dump(ending->rest);
    EXPECT_EQ(ending->status.code, 0);
  }
}

TEST_F(WakeHelperTest, HearsTheWakePhraseButNotWhilePaused) {
  start_server();
  auto helper = run({"--models", models().string(), "--phrase", "hey morvel"});
  ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
  // Half a second of silence (8000 samples at 16 kHz) before the phrase.
  mic_->play(std::vector<int16_t>(8000, 0));
  mic_->play(speech());
  auto lines = helper->until("heard", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"heard"}) << dump(lines);
  EXPECT_EQ(lines[0].value, (nlohmann::json{{"event", "heard"}, {"phrase", "hey morvel"}}));

  // Played audio on far lines, then a pause: what is said meanwhile is dropped.
  ASSERT_TRUE(helper->send("far 48000 " + std::string(6400, 'A') + "\n"));
  ASSERT_TRUE(helper->send("pause\n"));
  // Gives the commands time to take effect before the phrase is played.
  std::this_thread::sleep_for(300ms);
  mic_->play(speech());
  // Two seconds of silence after the phrase; then four seconds must pass with no line at all.
  mic_->play(std::vector<int16_t>(32000, 0));
  EXPECT_FALSE(helper->next(4s)) << "a wake while paused";
  ASSERT_TRUE(helper->send("resume\n"));
  // Again gives resume time to take effect, so that the next phrase is heard.
  std::this_thread::sleep_for(300ms);
  mic_->play(speech());
  lines = helper->until("heard", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"heard"}) << dump(lines);
  ASSERT_TRUE(helper->send("stop\n"));
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status.code, 0);
}

// The first helper is paused when the writer stops after half a second of silence, and must still
// fail with microphone and exit 1; the second runs against a server with no source at all.
TEST_F(WakeHelperTest, MicrophoneFailures) {
  start_server();
  {
    auto helper = run({"--models", models().string(), "--phrase", "hey morvel"});
    ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
    // The writer stops; paused listening watches the microphone too.
    ASSERT_TRUE(helper->send("pause\n"));
    mic_->play(std::vector<int16_t>(8000, 0));
    // The 8000 queued samples are the last audio this helper gets.
    mic_->stop_after_queue();
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    ASSERT_FALSE(ending->rest.empty());
    EXPECT_EQ(ending->rest.back().value, failed("microphone", "the microphone stopped sending audio"));
    EXPECT_EQ(ending->status.code, 1);
  }
  {
    auto server = PulseServer::start(dir_.path() / "empty", {});
    ASSERT_TRUE(server) << server.error().text();
    // PULSE_SERVER here names the empty server; run() also appends the test_mic server's address
    // after it.
    const Ran r = run_to_end({"--models", models().string(), "--phrase", "hey morvel"},
                             {{"PULSE_SERVER", (*server)->address()}});
    ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines);
    EXPECT_EQ(r.lines[0].value, failed("no-microphone", "no input device"));
    EXPECT_EQ(r.code, 1);
  }
}

// Enrolment from a WAV file: three takes of the phrase a second apart.
class EnrolTest : public WakeHelperTest {
 protected:
  // Hides the base setup, so it calls it first to create shared_ and the models folder;
  // TearDownTestSuite is inherited and deletes shared_. take.wav is the new phrase at 16 kHz
  // padded with a second on each side, and three.wav is three takes joined end to end.
  static void SetUpTestSuite() {
    WakeHelperTest::SetUpTestSuite();
    const std::filesystem::path spoken = shared_->path() / "friend.wav";
    ASSERT_TRUE(voice::testing::speak_to_wav("hey there friend", spoken));
    const std::string take = (shared_->path() / "take.wav").string();
    ASSERT_TRUE(voice::testing::sox({spoken.string(), "-r", "16000", take, "pad", "1", "1"}));
    ASSERT_TRUE(voice::testing::sox({take, take, take, (shared_->path() / "three.wav").string()}));
    // A small whisper model made at test time, for --guard.
    ASSERT_TRUE(voice::testing::make_tiny_whisper(shared_->path() / "tiny.bin"));
    // A spotter whose recogniser hears one piece only.
    const std::filesystem::path one = shared_->path() / "one-piece";
    ASSERT_TRUE(testing::train_piece_model(one));
    ASSERT_TRUE(testing::make_stand_in_spotter(one, {kMark + "HE"}));
  }
  static std::string take() { return (shared_->path() / "take.wav").string(); }
  static std::string three() { return (shared_->path() / "three.wav").string(); }
  static std::string whisper() { return (shared_->path() / "tiny.bin").string(); }
  // Arguments for enrolling "Hey There Friend" with the whisper model as guard, plus the extra
  // ones given.
  std::vector<std::string> enrol(std::vector<std::string> more) {
    std::vector<std::string> args{"--models", models().string(), "--guard", whisper(), "--enrol", "Hey There Friend"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// The spoken phrase is "hey there friend", yet the pieces expected are those the models folder was
// built to answer with.
TEST_F(EnrolTest, ThreeTakes) {
  const Ran r = run_to_end(enrol({"--wav", three()}));
  EXPECT_EQ(names(r.lines), (std::vector<std::string>{"enrolling", "enrol-heard", "enrolling", "enrol-heard",
                                                      "enrolling", "enrol-heard", "enrolled"}))
      << dump(r.lines) << r.err;
  // The first six lines come in pairs, one pair per take: try is 1, 1, 2, 2, 3, 3 by i / 2 + 1.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.lines[i].value["try"], i / 2 + 1) << r.lines[i].text;
  const nlohmann::json& enrolled = r.lines.back().value;
  EXPECT_EQ(enrolled["phrase"], "hey there friend");
  // The same pieces in every take, listed once.
  EXPECT_EQ(enrolled["pieces"], (nlohmann::json::array({kMark + "HE Y " + kMark + "M O R VE L"})));
  EXPECT_TRUE(enrolled["spellings"].is_array());
  EXPECT_EQ(r.code, 0);
}

TEST_F(EnrolTest, TakesTheSpotterCannotUse) {
  {  // One piece a take.
    // --kws points at the one-piece spotter: three takes each give one enrolling and one
    // enrol-heard line, six in all, and the failed line makes seven.
    const Ran r = run_to_end(enrol({"--wav", three(), "--kws", (shared_->path() / "one-piece").string()}));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(names(r.lines).size(), 7u) << dump(r.lines);
    EXPECT_EQ(r.lines.back().value, failed("unclear", "the spotter heard nothing it could use"));
    EXPECT_EQ(r.code, 1);
  }
  {  // One take, then the file ends.
    // The single take is heard, a second take is awaited, and the file ends; the exit code is not
    // checked here.
    const Ran r = run_to_end(enrol({"--wav", take()}));
    EXPECT_EQ(names(r.lines), (std::vector<std::string>{"enrolling", "enrol-heard", "enrolling", "failed"})) << dump(r.lines);
    EXPECT_EQ(r.lines.back().value, failed("no-speech", "the recording ended"));
  }
}

// Details are compared by their start only, so anything after it may vary.
TEST_F(EnrolTest, RefusedStarts) {
  std::ofstream(dir_.file("broken.bin")) << "not a model";
  // The take resampled to 400000 Hz, a rate the helper refuses to convert.
  ASSERT_TRUE(voice::testing::sox({take(), "-r", "400000", dir_.file("fast.wav")}));
  const std::string other_gate = dir_.file("other");
  std::filesystem::create_directories(other_gate);
  ASSERT_TRUE(voice::testing::make_vad_model("other-layout", other_gate + "/silero-vad.onnx"));
  struct Case {
    std::vector<std::string> args;
    std::string reason, detail;
  };
  for (const Case& c : {
           Case{{"--models", models().string(), "--guard", dir_.file("broken.bin"), "--enrol", "hey there friend"},
                "model", "loading the speech model " + dir_.file("broken.bin")},
           Case{{"--models", other_gate, "--kws", (models() / "kws-gigaspeech-3.3M").string(), "--guard", whisper(),
                 "--enrol", "hey there friend", "--wav", three()},
                "model", "the speech gate would not load"},
           Case{enrol({"--wav", dir_.file("none.wav")}), "usage", "cannot read " + dir_.file("none.wav")},
           Case{enrol({"--kws", dir_.file("nothing")}), "model", "no encoder model in " + dir_.file("nothing")},
           Case{enrol({"--wav", dir_.file("fast.wav")}), "usage", "cannot bring 400000 Hz audio to 16 kHz"},
       }) {
    const Ran r = run_to_end(c.args);
    ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines) << r.err;
    EXPECT_EQ(r.lines[0].value["reason"], c.reason);
    EXPECT_TRUE(r.lines[0].value["detail"].get<std::string>().starts_with(c.detail)) << r.lines[0].text;
  }
}

TEST_F(EnrolTest, FromTheMicrophone) {
  start_server();
  {  // "stop" after the first take: no further event.
    // enrol({}) adds no --wav, so the takes come from the microphone.
    auto helper = run(enrol({}));
    ASSERT_EQ(names(helper->until("enrolling", kLong)), std::vector<std::string>{"enrolling"});
    mic_->play(std::vector<int16_t>(8000, 0));
    mic_->play(speech());
    auto lines = helper->until("enrolling", kLong);
    ASSERT_EQ(names(lines), (std::vector<std::string>{"enrol-heard", "enrolling"})) << dump(lines);
    ASSERT_TRUE(helper->send("stop\n"));
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->rest.empty()) << dump(ending->rest);
    EXPECT_EQ(ending->status.code, 0);
  }
  {  // Silence for more than 30 s while waiting for the second take.
    // This time nothing is played after the first take, so the helper waits for a second one until
    // it gives up.
    auto helper = run(enrol({}));
    ASSERT_EQ(names(helper->until("enrolling", kLong)), std::vector<std::string>{"enrolling"});
    mic_->play(speech());
    auto lines = helper->until("enrolling", kLong);
    ASSERT_EQ(names(lines), (std::vector<std::string>{"enrol-heard", "enrolling"})) << dump(lines);
    EXPECT_EQ(lines.back().value["try"], 2);
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    ASSERT_EQ(ending->rest.size(), 1u) << dump(ending->rest);
    EXPECT_EQ(ending->rest[0].value, failed("no-speech", "nothing was said"));
    // Not at once: it waited (a loaded machine may read the lines late).
    EXPECT_GE(ending->rest[0].at - lines.back().at, 20s);
    EXPECT_EQ(ending->status.code, 1);
  }
}

// Listening with the second check on the generated whisper model, measuring:
// each decision carries the transcripts and the time it took.
TEST_F(EnrolTest, MeasuringWithTheSecondCheck) {
  // The generated whisper model may accept or refuse the wake, so only the event name and the
  // presence of its fields are checked, not their values.
  const Ran r = run_to_end({"--models", models().string(), "--phrase", "hey morvel", "--guard", whisper(), "--wav",
                            spoken().string(), "--no-far"},
                           {{"OMP_WAIT_POLICY", "PASSIVE"}});
  ASSERT_EQ(r.lines.size(), 1u) << dump(r.lines) << r.err;
  const nlohmann::json& decision = r.lines[0].value;
  EXPECT_TRUE(decision["event"] == "heard" || decision["event"] == "refused") << decision;
  for (const char* key : {"distance", "score", "text", "phrase", "file", "at"}) EXPECT_TRUE(decision.contains(key)) << key;
  EXPECT_EQ(r.code, 0);
}

// With real models (MORVEL_TEST_MODELS: the spotter folder, the whisper file
// and the speech gate's model), a spoken wake with its request.
TEST_F(WakeHelperTest, RealModelsHearTheRequest) {
  // Skipped unless the variable names a folder holding all three files.
  const char* real = std::getenv("MORVEL_TEST_MODELS");
  if (!real) GTEST_SKIP() << "MORVEL_TEST_MODELS names no folder of real models";
  const std::filesystem::path folder = real;
  for (const char* file : {"kws-gigaspeech-3.3M/bpe.model", "whisper-base-en-q8.bin", "silero-vad.onnx"})
    if (!std::filesystem::exists(folder / file)) GTEST_SKIP() << "no " << file << " in " << real;
  const std::string wav = dir_.file("request.wav");
  ASSERT_TRUE(voice::testing::speak_to_wav("hey morvel show me the beach", wav));
  ASSERT_TRUE(voice::testing::sox({wav, "-r", "16000", dir_.file("request16.wav")}));
  const Ran r = run_to_end({"--models", folder.string(), "--phrase", "hey morvel", "--guard",
                            (folder / "whisper-base-en-q8.bin").string(), "--wav", dir_.file("request16.wav")});
  // Keeps the heard lines in order; at least one must exist.
  std::vector<EventLine> heard;
  for (const EventLine& l : r.lines)
    if (l.name() == "heard") heard.push_back(l);
  ASSERT_FALSE(heard.empty()) << dump(r.lines) << r.err;
  // value() yields an empty string for a missing request, which holds no "beach", so the check
  // fails then too.
  EXPECT_NE(heard[0].value.value("request", "").find("beach"), std::string::npos) << heard[0].text;
}

}  // namespace
}  // namespace morvel::wake
