// morvel-voice end to end, run as the agent runs it: a sound server of the
// test's own with a pipe source fed in real time, espeak-ng speech, the
// published legacy voice-activity model, a generated tiny whisper model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "platform/testing/pulse_server.h"
#include "voice/testing/helper_run.h"
#include "voice/testing/material.h"

namespace morvel::voice {
namespace {

using namespace std::chrono_literals;
using morvel::testing::TempDir;
using platform::testing::FifoWriter;
using platform::testing::PulseServer;
using testing::EventLine;
using testing::HelperRun;
using testing::dump;
using testing::names;

// The helper binary under test, started either directly or through a shell.
const std::string kHelper = MORVEL_VOICE_BINARY;
// The runtime is passed as the folder holding its library, the form --runtime takes.
const std::string kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path().string();
const std::string kSilero = MORVEL_SILERO_VAD_LEGACY;
const std::string kSentence = "show me photos of the beach from last summer";
constexpr auto kLong = 120s;  // a bound for anything that should take seconds

class VoiceHelperTest : public ::testing::Test {
 protected:
  // A model file: the generated tiny whisper model, made once per test.
  const std::string& model() {
    // The model is generated on first use and its path kept, so a test that never asks for it
    // builds none. A failed build is recorded, but the path still comes back.
    if (model_.empty()) {
      model_ = dir_.file("tiny-whisper.bin");
      Result<void> made = testing::make_tiny_whisper(model_);
      EXPECT_TRUE(made) << made.error().text();
    }
    return model_;
  }

  // Starts the sound server with the 16 kHz mono "TestMic" (the default)
  // and the 48 kHz stereo "TestMic48", each fed silence by a writer.
  void start_server() {
    // Two pipe-fed sources under the test's temporary folder; the last argument makes test_mic the
    // default.
    auto server = PulseServer::start(dir_.path() / "pulse",
                                     {{.name = "test_mic", .description = "TestMic"},
                                      {.name = "test_mic48", .description = "TestMic48", .rate = 48000, .channels = 2}},
                                     {}, "test_mic");
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    // One writer per source, and the 48 kHz one is fed in two channels.
    mic_ = std::make_unique<FifoWriter>(server_->fifo("test_mic"), 16000, 1);
    mic48_ = std::make_unique<FifoWriter>(server_->fifo("test_mic48"), 48000, 2);
  }

  std::unique_ptr<HelperRun> run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    // The helper's path becomes argv[0].
    args.insert(args.begin(), kHelper);
    // Added only when a server was started. Otherwise the caller's own PULSE_SERVER, if any,
    // stands.
    if (server_) env.emplace_back("PULSE_SERVER", server_->address());
    // The model's worker threads would otherwise spin between steps, and
    // tests running side by side would starve each other.
    env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
    auto started = HelperRun::start(args, env, {"MORVEL_INPUT", "ORT_DISABLE_TELEMETRY"});
    EXPECT_TRUE(started) << started.error().text();
    // A failed start yields null after the failure is recorded, so callers must check the pointer.
    return started ? std::move(*started) : nullptr;
  }

  std::vector<int16_t> speech(uint32_t rate = 16000, uint32_t channels = 1) {
    Result<std::vector<int16_t>> s = testing::spoken(kSentence, rate, channels, dir_.path());
    EXPECT_TRUE(s) << s.error().text();
    // A failed synthesis is recorded and gives no samples.
    return s.value_or(std::vector<int16_t>{});
  }

  TempDir dir_;
  std::string model_;
  std::unique_ptr<PulseServer> server_;
  // Declared after the server: they stop writing before it goes.
  std::unique_ptr<FifoWriter> mic_, mic48_;
};

TEST_F(VoiceHelperTest, RefusedCommandLines) {
  std::filesystem::create_directories(dir_.path() / "folder");
  struct Case {
    std::vector<std::string> args;
    std::string reason, detail;
  };
  // Cases traced: no arguments, or --model without its value, are usage errors. A folder or a
  // missing path is a model error that names the path. An unknown flag is named. A 0xFF byte makes
  // the argument invalid UTF-8.
  for (const Case& c : {
           Case{{}, "usage", "morvel-voice --model <file> [--wav <file>] | --meter"},
           Case{{"--wav", "x.wav", "--model"}, "usage", "morvel-voice --model <file> [--wav <file>] | --meter"},
           Case{{"--model", dir_.file("folder")}, "model", "no speech model at " + dir_.file("folder")},
           Case{{"--model", dir_.file("missing.bin")}, "model", "no speech model at " + dir_.file("missing.bin")},
           Case{{"--model", "m", "--verbose"}, "usage", "unknown argument --verbose"},
           Case{{"--model", "m\xff"}, "usage", "an argument is not valid UTF-8 text"},
       }) {
    auto helper = run(c.args);
    ASSERT_TRUE(helper);
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending) << ending.error().text();
    // Each refusal is a single failed event and nothing else, followed by exit status 1.
    ASSERT_EQ(ending->rest.size(), 1u) << dump(ending->rest);
    EXPECT_EQ(ending->rest[0].value,
              (nlohmann::json{{"event", "failed"}, {"reason", c.reason}, {"detail", c.detail}}));
    EXPECT_EQ(ending->status.code, 1);
  }
}

TEST_F(VoiceHelperTest, WavFiles) {
  const std::string spoken = dir_.file("spoken.wav"), silent = dir_.file("silent.wav"), deep = dir_.file("deep.wav");
  ASSERT_TRUE(testing::speak_to_wav(kSentence, spoken));
  // One second of 16-bit mono silence at 16 kHz, made by sox.
  ASSERT_TRUE(testing::sox({"-n", "-r", "16000", "-c", "1", "-b", "16", silent, "trim", "0", "1"}));
  // The spoken file re-encoded as 24-bit PCM, a depth the helper refuses.
  ASSERT_TRUE(testing::sox({spoken, "-b", "24", "-t", "wavpcm", deep}));

  {  // Silence: no transcription at all.
    // Silence ends before transcription, with no transcribing event and only the no-speech
    // failure.
    auto helper = run({"--model", model(), "--wav", silent});
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending) << ending.error().text();
    EXPECT_EQ(dump(ending->rest),
              R"({"detail":"the recording is silent","event":"failed","reason":"no-speech"})" "\n");
    EXPECT_EQ(ending->status.code, 1);
  }
  {  // Speech through the tiny model; the detector options are ignored with
     // --wav (a detector that cannot load would leave a note) and the
     // closed standard input cancels nothing.
    auto helper = run({"--vad", dir_.file("no-such.onnx"), "--model", model(), "--wav", spoken, "--runtime", kRuntime});
    helper->close_stdin();
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending) << ending.error().text();
    ASSERT_EQ(ending->rest.size(), 2u) << dump(ending->rest);
    EXPECT_EQ(ending->rest[0].name(), "transcribing");
    const nlohmann::json& last = ending->rest[1].value;
    // The generated tiny model may hear words or nothing, and either outcome is accepted with its
    // own exit status.
    if (last["event"] == "text") {
      EXPECT_FALSE(last["text"].get<std::string>().empty());
      EXPECT_EQ(ending->status.code, 0);
    } else {
      EXPECT_EQ(last, (nlohmann::json{{"event", "failed"}, {"reason", "no-speech"}, {"detail", "nothing recognisable was said"}}));
      EXPECT_EQ(ending->status.code, 1);
    }
    EXPECT_EQ(ending->err.find("speech detector"), std::string::npos) << ending->err;
  }
  {  // A format it does not take.
    // The reason is usage, and the detail names the format and the bit depth.
    auto helper = run({"--model", model(), "--wav", deep});
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_EQ(dump(ending->rest),
              R"({"detail":"WAV format 1 at 24 bits is not supported","event":"failed","reason":"usage"})" "\n");
  }
  {  // A missing file: the system's words.
    // The detail is the system's own error text for a missing file.
    auto helper = run({"--model", model(), "--wav", dir_.file("gone.wav")});
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_EQ(dump(ending->rest), R"({"detail":"No such file or directory","event":"failed","reason":"usage"})" "\n");
  }
}

// A reader that goes away early costs the helper nothing: its events are
// dropped and it ends as it would have, not by SIGPIPE.
TEST_F(VoiceHelperTest, EventsToAReaderThatIsGoneAreDropped) {
  const std::string spoken = dir_.file("spoken.wav");
  ASSERT_TRUE(testing::speak_to_wav(kSentence, spoken));
  // bash pipes the helper into a reader that closes its input and exits at once. PIPESTATUS[0]
  // then gives the helper's own exit status, which a death by SIGPIPE would show as 141.
  auto started = HelperRun::start(
      {"/bin/bash", "-c", R"("$@" | (exec 0<&-; true); echo "status ${PIPESTATUS[0]}")", "bash", kHelper, "--model",
       model(), "--wav", spoken},
      {{"OMP_WAIT_POLICY", "PASSIVE"}});
  ASSERT_TRUE(started);
  auto ending = (*started)->finish(kLong);
  ASSERT_TRUE(ending) << ending.error().text();
  ASSERT_EQ(ending->rest.size(), 1u) << dump(ending->rest);
  // Only bash's echo reaches the test. A status of 0 or 1 is one of the helper's ordinary ends,
  // text or no speech.
  EXPECT_TRUE(ending->rest[0].text == "status 0" || ending->rest[0].text == "status 1") << ending->rest[0].text;
}

// A compute backend library left beside the helper is never opened.
TEST_F(VoiceHelperTest, StrayBackendBesideTheHelperIsNotOpened) {
  const std::filesystem::path folder = dir_.path() / "bin";
  std::filesystem::create_directories(folder);
  // A copy of the helper in a folder of its own, beside two stray libraries named as compute
  // backends.
  std::filesystem::copy_file(kHelper, folder / "morvel-voice");
  std::filesystem::copy_file(MORVEL_STRAY_BACKEND, folder / "libggml-cpu.so");
  std::filesystem::copy_file(MORVEL_STRAY_BACKEND, folder / "libggml-blas.so");
  const std::string spoken = dir_.file("spoken.wav"), marker = dir_.file("opened");
  ASSERT_TRUE(testing::speak_to_wav(kSentence, spoken));
  // The stray library is given the marker path through the environment; the test reads a missing
  // marker as the library never being opened.
  auto started = HelperRun::start({(folder / "morvel-voice").string(), "--model", model(), "--wav", spoken},
                                  {{"MORVEL_STRAY_MARKER", marker}, {"OMP_WAIT_POLICY", "PASSIVE"}});
  ASSERT_TRUE(started);
  auto ending = (*started)->finish(kLong);
  ASSERT_TRUE(ending) << ending.error().text();
  // Transcription still starts, so the helper ran as usual beside the stray libraries.
  EXPECT_EQ((*ending).rest.at(0).name(), "transcribing") << dump(ending->rest);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What one recording run left behind: every event line, the last heard event, stderr and the exit
// status.
struct Recorded {
  std::vector<EventLine> lines;
  nlohmann::json heard;
  std::string err;
  // Empty when the run could not finish.
  std::optional<int> status;
};

class RecordingTest : public VoiceHelperTest {
 protected:
  // Runs a recording in which `speak` is queued once "listening" came.
  Recorded record(std::vector<std::string> args, bool speak, std::vector<std::pair<std::string, std::string>> env = {}) {
    Recorded out;
    start_server();
    // Assertions inside start_server only leave that function, so this check stops the recording
    // here too.
    if (HasFatalFailure()) return out;
    // --model with the generated model goes in front of the caller's arguments.
    args.insert(args.begin(), {"--model", model()});
    auto helper = run(args, env);
    if (!helper) return out;
    // Nothing but listening may come before the speech is queued.
    out.lines = helper->until("listening", kLong);
    EXPECT_EQ(names(out.lines), std::vector<std::string>{"listening"}) << dump(out.lines);
    if (speak) {
      // Half a second of zeros, so the gate's 15 calibration frames hear the room rather than the
      // voice.
      mic_->play(std::vector<int16_t>(8000, 0));  // the room, for the gate's first 300 ms
      mic_->play(speech());
    }
    auto ending = helper->finish(kLong);
    EXPECT_TRUE(ending) << ending.error().text();
    if (!ending) return out;
    out.lines.insert(out.lines.end(), ending->rest.begin(), ending->rest.end());
    // If several heard events came, the last one is kept.
    for (const EventLine& l : out.lines)
      if (l.name() == "heard") out.heard = l.value;
    out.err = ending->err;
    out.status = ending->status.code;
    return out;
  }
};

// "level" events come at most every 66 ms and only between "listening" and
// "heard"; then the recording is transcribed.
void expect_recording_shape(const Recorded& r) {
  const std::vector<std::string> n = names(r.lines);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.front(), "listening");
  const auto heard = std::find(n.begin(), n.end(), "heard");
  ASSERT_NE(heard, n.end()) << dump(r.lines);
  // Comparing the count of levels before heard with the count of all events there shows that
  // nothing else came between.
  const long levels = std::count(n.begin(), heard, "level");
  EXPECT_EQ(levels, heard - n.begin() - 1) << "only levels between listening and heard";
  const double seconds = r.heard["seconds"].get<double>();
  // The upper bound allows one level per 66 ms over the reported seconds, with room for two more.
  EXPECT_LE(levels, seconds / 0.066 + 2) << "levels at least 66 ms apart";
  // The lower bound asks for at least one level per half second.
  EXPECT_GE(levels, seconds / 0.5) << "levels keep coming while recording";
  for (auto it = n.begin(); it != heard; ++it) {
    const nlohmann::json& v = r.lines[static_cast<std::size_t>(it - n.begin())].value;
    if (*it == "level") {
      // Each level is a number from 0 to 1, as meter_level's cap gives.
      EXPECT_TRUE(v["level"].is_number() && v["level"] >= 0.0 && v["level"] <= 1.0) << v;
    }
  }
}

TEST_F(RecordingTest, SpeechThenSilenceEndsByTheSpeechDetector) {
  const Recorded r = record({"--vad", kSilero, "--runtime", kRuntime}, true);
  expect_recording_shape(r);
  EXPECT_EQ(r.heard["end"], "finished") << r.heard;
  // `by` names the detector that decided: speech when the model loaded, loudness otherwise.
  EXPECT_EQ(r.heard["by"], "speech");
  EXPECT_TRUE(r.heard["levels"].get<std::string>().starts_with("room ")) << r.heard;
  const std::vector<std::string> n = names(r.lines);
  // The run ends with transcribing, then either text or the nothing-recognisable failure.
  EXPECT_EQ(n[n.size() - 2], "transcribing") << dump(r.lines);
  EXPECT_TRUE(n.back() == "text" || r.lines.back().value["detail"] == "nothing recognisable was said") << dump(r.lines);
  // A detector that loaded writes nothing to stderr.
  EXPECT_EQ(r.err, "");
}

TEST_F(RecordingTest, SpeechThenSilenceEndsByLoudnessWithoutADetector) {
  const Recorded r = record({}, true);
  expect_recording_shape(r);
  EXPECT_EQ(r.heard["end"], "finished") << r.heard;
  EXPECT_EQ(r.heard["by"], "loudness");
  // The speech lasts about 2.6 s; then 1.1 s of silence ends it.
  EXPECT_GT(r.heard["seconds"].get<double>(), 3.0) << r.heard;
  EXPECT_LT(r.heard["seconds"].get<double>(), 8.0) << r.heard;
}

TEST_F(RecordingTest, SilenceWithTheDetectorIsQuietAfterAboutSixSeconds) {
  const Recorded r = record({"--vad", kSilero, "--runtime", kRuntime}, false);
  expect_recording_shape(r);
  EXPECT_EQ(r.heard["end"], "quiet") << r.heard;
  EXPECT_EQ(r.heard["by"], "speech");
  // 187 windows of 32 ms are 5.984 s, within 0.15 s of 6 s.
  EXPECT_NEAR(r.heard["seconds"].get<double>(), 6.0, 0.15) << r.heard;
  // The gate also ran on this silent input, so its levels text is the one for zeros: room 0 and
  // the floor threshold.
  EXPECT_EQ(r.heard["levels"], "room 0.00000, loudest 0.00000, threshold 0.00010");
  EXPECT_EQ(r.lines.back().value,
            (nlohmann::json{{"event", "failed"}, {"reason", "no-speech"}, {"detail", "the recording is silent"}}));
  EXPECT_EQ(r.status, 1);
}

TEST_F(RecordingTest, DetectorInAnotherLayoutLeavesANoteAndLoudnessDecides) {
  const std::string other = dir_.file("other.onnx");
  // A generated model whose names neither layout knows.
  ASSERT_TRUE(testing::make_vad_model("other-layout", other));
  const Recorded r = record({"--vad", other, "--runtime", kRuntime}, true);
  expect_recording_shape(r);
  EXPECT_EQ(r.heard["by"], "loudness");
  // The note carries the loading error together with the model path.
  EXPECT_TRUE(r.err.starts_with("the speech detector would not load, loudness decides instead: loading " + other + ": "))
      << r.err;
  // The note takes exactly one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Sends a stop line and gives the "heard" event and the events after it.
std::pair<nlohmann::json, std::vector<EventLine>> stop_and_hear(HelperRun& helper, const std::string& line) {
  // The stop line goes to the helper's standard input.
  EXPECT_TRUE(helper.send(line));
  auto lines = helper.until("heard", kLong);
  EXPECT_FALSE(lines.empty());
  auto ending = helper.finish(kLong);
  EXPECT_TRUE(ending) << ending.error().text();
  // Empty results when either step failed; the failures are already recorded.
  if (lines.empty() || !ending) return {};
  return {lines.back().value, ending->rest};
}

TEST_F(RecordingTest, StopBeforeAndAfterSpeech) {
  start_server();
  {
    // With the detector loaded and no speech queued, the stop comes before any speech.
    auto helper = run({"--model", model(), "--vad", kSilero, "--runtime", kRuntime});
    ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
    auto [heard, after] = stop_and_hear(*helper, "stop\n");
    EXPECT_EQ(heard["end"], "stopped-early") << heard;
    EXPECT_EQ(heard["by"], "speech");
    ASSERT_FALSE(after.empty());
    // Nothing was spoken, so the run ends without transcribing anything.
    EXPECT_EQ(after.back().value["detail"], "the recording is silent");
  }
  {
    auto helper = run({"--model", model()});
    ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
    // Half a second of room first: the gate learns the room from the first
    // 300 ms.
    mic_->play(std::vector<int16_t>(8000, 0));
    mic_->play(speech());
    // Stop once the words have been loud for a while (five levels, 330 ms).
    int loud = 0;
    // Waits for the first level of 0.3 or more, then counts it and the next four. Any event other
    // than a level fails the test.
    while (loud < 5) {
      auto line = helper->next(kLong);
      ASSERT_TRUE(line) << "no loud level came";
      ASSERT_EQ(line->name(), "level") << line->text;
      if (loud > 0 || line->value["level"].get<double>() >= 0.3) ++loud;
    }
    // Spaces and a CRLF around the word still read as stop.
    auto [heard, after] = stop_and_hear(*helper, " stop \r\n");
    EXPECT_EQ(heard["end"], "stopped") << heard;
    EXPECT_EQ(heard["by"], "loudness");
    ASSERT_FALSE(after.empty());
    // Stopping after speech still transcribes what was recorded.
    EXPECT_EQ(after.front().name(), "transcribing") << dump(after);
  }
}

TEST_F(RecordingTest, CancelAndClosedInputEndQuietly) {
  start_server();
  // Cancel and a closed standard input are tried in turn, each in a new helper.
  for (bool close_input : {false, true}) {
    auto helper = run({"--model", model()});
    ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
    if (close_input) {
      helper->close_stdin();
    } else {
      ASSERT_TRUE(helper->send("cancel\n"));
    }
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending) << ending.error().text();
    // After listening only levels may come, with no heard event and no failure.
    for (const EventLine& l : ending->rest) EXPECT_EQ(l.name(), "level") << l.text;
    // Both count as quiet ends and give exit status 0.
    EXPECT_EQ(ending->status.code, 0);
  }
}

TEST_F(RecordingTest, MicrophoneThatStopsSendingFails) {
  start_server();
  auto helper = run({"--model", model()});
  ASSERT_EQ(names(helper->until("listening", kLong)), std::vector<std::string>{"listening"});
  mic_->play(std::vector<int16_t>(8000, 0));
  // Half a second of audio, then the writer sends nothing for three seconds.
  mic_->pause(3000ms);
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending) << ending.error().text();
  ASSERT_FALSE(ending->rest.empty());
  EXPECT_EQ(ending->rest.back().value, (nlohmann::json{{"event", "failed"},
                                                       {"reason", "microphone"},
                                                       {"detail", "the microphone stopped sending audio"}}));
  EXPECT_EQ(ending->status.code, 1);
}

TEST_F(VoiceHelperTest, NoServerAndNoMicrophone) {
  {
    // No server was started, so run adds no PULSE_SERVER of its own. This address, where nothing
    // listens, stands.
    auto helper = run({"--model", model()}, {{"PULSE_SERVER", "unix:" + dir_.file("nothing")}});
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_EQ(dump(ending->rest),
              R"({"detail":"connecting to the sound server: Connection refused","event":"failed","reason":"microphone"})" "\n");
  }
  {
    // A server with no sources at all.
    auto server = PulseServer::start(dir_.path() / "empty", {});
    ASSERT_TRUE(server) << server.error().text();
    // The meter needs no model, so the only failure is the missing input device.
    auto helper = run({"--meter"}, {{"PULSE_SERVER", (*server)->address()}});
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_EQ(dump(ending->rest), R"({"detail":"no input device","event":"failed","reason":"no-microphone"})" "\n");
    EXPECT_EQ(ending->status.code, 1);
  }
}

class MeterTest : public VoiceHelperTest {};

TEST_F(MeterTest, StopAfterThreeSeconds) {
  start_server();
  // Ten seconds of a constant 8000 are queued on the default source before the helper starts.
  mic_->play(std::vector<int16_t>(16000 * 10, 8000));
  // A missing model file does not matter to the meter.
  auto helper = run({"--meter", "--model", dir_.file("missing.bin")});
  auto lines = helper->until("listening", kLong);
  ASSERT_EQ(names(lines), std::vector<std::string>{"listening"});
  // The time at which the listening event was read.
  const auto listening = lines.back().at;
  std::vector<EventLine> levels;
  // Gathers levels for three seconds, and every event in that time must be a level.
  while (std::chrono::steady_clock::now() - listening < 3s) {
    auto line = helper->next(kLong);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->name(), "level");
    levels.push_back(*line);
  }
  ASSERT_TRUE(helper->send("stop\n"));
  const auto asked = std::chrono::steady_clock::now();
  auto rest = helper->until("done", kLong);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().name(), "done") << dump(rest);
  // done must come less than a second after stop was sent.
  EXPECT_LT(rest.back().at - asked, 1s) << "a stop takes effect within one pass";
  EXPECT_GE(levels.size(), 10u);
  // Between 10 levels and one per 66 ms over three seconds, plus three.
  EXPECT_LE(levels.size(), 3.0 / 0.066 + 3);
  // sqrt(3 × 8000/32768) rounded to 0.86 in 32-bit floating point, written
  // as the 64-bit value of that number.
  EXPECT_EQ(levels.back().text, R"({"event":"level","level":0.8600000143051147})");
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status.code, 0);
}

TEST_F(MeterTest, InputClosedAtOnce) {
  start_server();
  auto helper = run({"--meter"});
  helper->close_stdin();
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending) << ending.error().text();
  // The input closed before the first level was due, so listening is followed directly by done.
  EXPECT_EQ(names(ending->rest), (std::vector<std::string>{"listening", "done"})) << dump(ending->rest);
  EXPECT_EQ(ending->status.code, 0);
}

TEST_F(MeterTest, DoneFifteenSecondsAfterListening) {
  start_server();
  auto helper = run({"--meter"});
  auto lines = helper->until("done", kLong);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().name(), "listening");
  EXPECT_EQ(lines.back().name(), "done");
  const auto took = lines.back().at - lines.front().at;
  // The meter ends on its own after about 15 s; the upper bound leaves margin.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  // Silence reads 0.0 throughout, and the first level waits 66 ms.
  ASSERT_GT(lines.size(), 100u);
  // Every event between listening and done is a level of exactly 0.0.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].text, R"({"event":"level","level":0.0})");
}

// MORVEL_INPUT picks a source by its name, byte for byte; anything else
// gets the default. The default hears a tone, the other source silence.
TEST_F(MeterTest, InputDeviceByName) {
  start_server();
  // A minute of tone on the default source covers all six cases.
  mic_->play(std::vector<int16_t>(16000 * 60, 8000));
  struct Case {
    std::optional<std::string> input;
    bool default_source;
  };
  // Only the exact name TestMic48 picks the other source. A name that differs in case, an empty or
  // unknown name, and no name at all get the default, as does TestMic itself.
  for (const Case& c : {Case{"TestMic48", false}, Case{"testmic", true}, Case{"", true}, Case{"Nowhere", true},
                        Case{{}, true}, Case{"TestMic", true}}) {
    std::vector<std::pair<std::string, std::string>> env;
    if (c.input) env.emplace_back("MORVEL_INPUT", *c.input);
    auto helper = run({"--meter"}, env);
    auto lines = helper->until("listening", kLong);
    ASSERT_EQ(names(lines), std::vector<std::string>{"listening"});
    double last = -1;
    // Reads eight levels and keeps only the last one for the check.
    for (int i = 0; i < 8; ++i) {
      auto line = helper->next(kLong);
      ASSERT_TRUE(line);
      last = line->value["level"].get<double>();
    }
    // The tone reads 0.86 and silence reads 0, so a cut at 0.5 tells the two sources apart.
    EXPECT_EQ(last > 0.5, c.default_source) << c.input.value_or("(unset)") << ": level " << last;
    ASSERT_TRUE(helper->send("stop\n"));
    auto ending = helper->finish(kLong);
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status.code, 0);
  }
}

// With a folder of real models, the sentence comes back as its words.
TEST_F(VoiceHelperTest, RealModelHearsTheSentence) {
  const char* models = std::getenv("MORVEL_TEST_MODELS");
  // Skipped unless the environment names a folder of real models.
  if (!models) GTEST_SKIP() << "MORVEL_TEST_MODELS names no folder of real models";
  const std::string spoken = dir_.file("spoken.wav");
  ASSERT_TRUE(testing::speak_to_wav(kSentence, spoken));
  auto helper = run({"--model", (std::filesystem::path(models) / "whisper-base-en-q8.bin").string(), "--wav", spoken});
  auto ending = helper->finish(kLong);
  ASSERT_TRUE(ending);
  ASSERT_EQ(ending->rest.size(), 2u) << dump(ending->rest);
  std::string text = ending->rest[1].value.value("text", "");
  // Lower-cases ASCII only, which is enough for the three English words checked.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* word : {"photos", "beach", "summer"}) EXPECT_NE(text.find(word), std::string::npos) << text;
}

}  // namespace
}  // namespace morvel::voice
