/*
 * Tests the wake and heard handlers against a VoiceControl whose wake listener, voice-search
 * helper and speech helper are fakes under a temporary directory. Before each test the fixture
 * wires one channel from voice control and presence to an event collector, installs the handlers
 * and starts wake listening on the single phrase. Tests either call on_wake_phrase as a heard
 * phrase would, or hand run_spoken_command a runner and "done" data. They then check the published
 * events, the logs, the live settings under their lock and the listen flag stored in the index
 * database.
 */
#include "agent/wake_outcomes/wake_outcomes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "agent/testing/fake_runs.h"
#include "agent/testing/fake_wake.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/voice_events.h"
#include "agent/testing/voice_models.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::Json;
using proto::VoiceOrigin;
using Lines = std::vector<std::string>;
using testing::FakeRuns;

const std::vector<std::string> kPhrases = {"hey morvel"};

class WakeOutcomesTest : public ::testing::Test {
 protected:
  // The wake model is added before voice control exists so that wake listening can start;
  // wait_started(1) confirms the fake wake ran exactly once before any test body runs.
  WakeOutcomesTest()
      : wake(dir.path() / "wake"), helper(dir.path() / "voice", "MORVEL_VOICE"), speech(dir.path() / "speak", "MORVEL_SPEAK") {
    testing::add_wake_model(models());
    // Voice control and presence both publish through tx; events reads rx, so every test sees
    // their events in one place.
    auto [tx, rx] = make_channel<proto::OutgoingLine>();
    events.emplace(std::move(rx));
    VoiceSettings settings;
    settings.listen = true;
    settings.speak = true;
    settings.phrases = kPhrases;
    voice = std::make_shared<VoiceControl>(tx, models(), settings, dir.path() / "runtime");
    // The window role counts as connected only while `window` is true; an atomic lets a test flip
    // it while handler threads read it.
    presence = std::make_shared<Presence>(tx, [this](std::string_view role) { return role == "window" && window; },
                                          std::nullopt, std::vector<std::string>{});
    install_voice_handlers(voice, presence, index_path(), gate);
    start_wake_listening(voice->listener, true, kPhrases, {});
    EXPECT_TRUE(wake.wait_started(1));
  }
  // The handlers are cleared first, so nothing heard during the stops below reaches presence or
  // this fixture.
  ~WakeOutcomesTest() override {
    clear_voice_handlers(*voice);  // the window's presence asks this fixture
    send_voice_command(*voice->search, "cancel");
    stop_speaking(*voice);
    stop_wake_listening(*voice->listener);
  }

  fs::path models() const { return dir.path() / "models"; }
  fs::path index_path() const { return dir.path() / "index.db"; }
  // An unset key yields nullopt, so a test can tell "never saved" from "off"; the expectations
  // fail the test when the index cannot be opened or read.
  std::optional<std::string> stored_listen() {
    auto conn = db::open_index(index_path());
    EXPECT_TRUE(conn) << conn.error().text();
    auto value = db::get_setting(*conn, "voice.listen");
    EXPECT_TRUE(value);
    return *value;
  }
  // The handlers change settings from helper-reading threads, so the flag is read under
  // settings_lock.
  bool live_listen() {
    std::lock_guard lock(voice->settings_lock);
    return voice->settings.listen;
  }
  // Every event so far, in order, as {"event", "data"}.
  std::vector<Json> all_events() {
    std::vector<Json> out;
    // Events come grouped by name in this list's order, each name's events in publishing order, so
    // "voice" events always precede "standDown" here.
    for (const auto& name : {"voice", "surface", "standDown", "listening", "speech"})
      for (auto& data : events->of(name)) out.push_back(Json{{"event", name}, {"data", data}});
    return out;
  }

  morvel::testing::TempDir dir;
  testing::FakeWake wake;
  FakeRuns helper;
  FakeRuns speech;
  std::optional<testing::PublishedEvents> events;
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<Presence> presence;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
  std::atomic<bool> window{true};
};

// Only the wake model exists, so with no whisper model the search cannot start: "woke" is still
// published, the log names the reason and the helper never runs.
TEST_F(WakeOutcomesTest, APhraseAloneWithoutTheModelStartsNothingAndSaysWhy) {
  testing::LogCapture log("morvel_agent");
  on_wake_phrase(*voice, "hey morvel", std::nullopt);
  EXPECT_TRUE(log.saw("the wake phrase started nothing why=model"));
  EXPECT_EQ(events->of("voice"), (std::vector<Json>{{{"from", "wake"}, {"phrase", "hey morvel"}, {"state", "woke"}}}));
  EXPECT_EQ(helper.runs(), 0);
}

// With the model file present a search can start; the fake wake is scripted to report the phrase
// on its next start, which the restart below triggers.
TEST_F(WakeOutcomesTest, AHeardPhraseAloneStartsASearchFromWake) {
  std::ofstream(models() / "whisper-base-en-q8.bin") << "model";
  helper.script({.start = {R"({"event":"listening"})"}});
  wake.events("listen", {R"({"event":"heard","phrase":"hey morvel"})"});
  start_wake_listening(voice->listener, true, kPhrases, {});
  const auto voice_events = events->wait_for("voice", 2);
  ASSERT_EQ(voice_events.size(), 2u);
  EXPECT_EQ(voice_events[0], (Json{{"from", "wake"}, {"phrase", "hey morvel"}, {"state", "woke"}}));
  EXPECT_EQ(voice_events[1], (Json{{"from", "wake"}, {"level", 0.0}, {"state", "listening"}}));
  EXPECT_EQ(helper.runs(), 1);
}

// A prepared speaker with started_prepared set: the stop request must reach the speech helper as
// "stop" then EOF, and presence stands the window down after "done".
TEST_F(WakeOutcomesTest, AStopRequestStopsTheSpeakerBeforeDoneAndStandsAPreparedWindowDown) {
  testing::add_model_group(models(), "speech");
  prepare_speaker(voice->speaker);
  ASSERT_TRUE(speech.wait_started(1));
  presence->started_prepared = true;
  on_wake_phrase(*voice, "hey morvel", "stop it");
  EXPECT_EQ(speech.wait_input(1, 2), (Lines{"stop", "EOF"}));
  EXPECT_EQ(all_events(),
            (std::vector<Json>{
                {{"event", "voice"}, {"data", {{"from", "wake"}, {"phrase", "hey morvel"}, {"state", "woke"}}}},
                {{"event", "voice"},
                 {"data", {{"command", {{"kind", "stopSpeaking"}}}, {"from", "wake"}, {"state", "done"}, {"text", "stop it"}}}},
                {{"event", "standDown"}, {"data", Json::object()}}}));
  EXPECT_EQ(speech.runs(), 1) << "a stop prepares no new helper";
}

// With the window connected the parsed request surfaces at once, carrying both the command and the
// spoken text.
TEST_F(WakeOutcomesTest, AViewRequestSurfacesTheWindowWithTheCommandAndText) {
  testing::LogCapture log("morvel_agent::voice");
  const Json command = {{"kind", "open"}, {"view", "timeline"}};
  const Json surface = {{"voice", {{"command", command}, {"text", "show me the timeline"}}}};
  on_wake_phrase(*voice, "hey morvel", "show me the timeline");
  EXPECT_TRUE(log.saw("the wake phrase came with a request command=open a view"));
  EXPECT_EQ(events->of("voice"),
            (std::vector<Json>{{{"from", "wake"}, {"phrase", "hey morvel"}, {"state", "woke"}},
                               {{"command", command}, {"from", "wake"}, {"state", "done"}, {"text", "show me the timeline"}}}));
  EXPECT_EQ(events->of("surface"), std::vector<Json>{surface});
  EXPECT_TRUE(speech.runs() == 0) << "no speech models: nothing prepared";

  window = false;  // kept until a window connects
  on_wake_phrase(*voice, "hey morvel", "show me the timeline");
  // With no window, presence keeps the same surface payload in pending, read under its lock.
  std::lock_guard lock(presence->pending_lock);
  EXPECT_EQ(presence->pending, surface);
}

// A search started from the box rather than by wake still goes through the installed heard
// handler: the fake helper prints its text and exits, and the text arrives as a "search" command.
TEST_F(WakeOutcomesTest, TheTextOfASearchFromTheBoxReachesTheWindowThroughTheInstalledHandler) {
  std::ofstream(models() / "whisper-base-en-q8.bin") << "model";
  helper.script({.start = {R"({"event":"text","text":"photos of cats"})"}, .then = FakeRuns::Then::Exit});
  auto started = start_voice_search(*voice, helper.path(), models() / "whisper-base-en-q8.bin", VoiceOrigin::Box);
  ASSERT_TRUE(started && !*started);
  const auto surfaced = events->wait_for("surface");
  ASSERT_EQ(surfaced.size(), 1u);
  EXPECT_EQ(surfaced[0]["voice"]["text"], "photos of cats");
  EXPECT_EQ(surfaced[0]["voice"]["command"]["kind"], "search");
}

// Data from the window with no voice origin changes nothing here: listening stays on in memory and
// in the wake helper, and nothing is stored.
TEST_F(WakeOutcomesTest, AStopListeningFromTheWindowIsTheWindowsToActOn) {
  SpokenCommandRunner runner{index_path(), presence, voice, gate};
  presence->started_prepared = true;
  run_spoken_command(runner, VoiceOrigin::None,
                     Json{{"command", {{"kind", "stopListening"}}}, {"from", "window"}, {"state", "done"}, {"text", "stop listening"}});
  EXPECT_TRUE(live_listen());
  EXPECT_TRUE(is_wake_listening(*voice));
  EXPECT_TRUE(presence->started_prepared);
  EXPECT_EQ(stored_listen(), std::nullopt);
}

// A closed gate stands for compacting: listening stops in memory and in the wake helper at once,
// but the write is held back until the gate opens.
TEST_F(WakeOutcomesTest, StopListeningIsKeptAtOnceOrAfterCompacting) {
  testing::LogCapture log("morvel_agent");
  gate->close();
  on_wake_phrase(*voice, "hey morvel", "stop listening");  // returns while compacting runs
  EXPECT_TRUE(log.saw("listening stopped by a spoken command"));
  EXPECT_TRUE(log.saw("saving that listening stopped waits for compacting to finish"));
  EXPECT_FALSE(live_listen());
  EXPECT_FALSE(is_wake_listening(*voice));
  EXPECT_EQ(wake.wait_input(1, 2), (Lines{"stop", "EOF"}));
  EXPECT_EQ(stored_listen(), std::nullopt) << "nothing is written while compacting holds the index";
  gate->open();
  // The saving runs apart from this thread, so the test polls every 10 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored_listen() != "off" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored_listen(), "off");
}

// Sync stored phrases chosen on another computer, and has not yet handed
// them to the shared settings: saving that listening stopped writes the
// listen flag alone, not this computer's older phrases over them.
TEST_F(WakeOutcomesTest, StoppingListeningKeepsThePhrasesSyncStoredMeanwhile) {
  {
    auto conn = db::open_index(index_path());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(db::set_setting(*conn, "voice.phrases", R"(["hello photos"])"));
  }
  // With the gate open the save is done before on_wake_phrase returns, so the stored flag is
  // checked at once.
  on_wake_phrase(*voice, "hey morvel", "stop listening");
  EXPECT_EQ(stored_listen(), "off");
  auto conn = db::open_index(index_path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(db::get_setting(*conn, "voice.phrases")->value_or("<none>"), R"(["hello photos"])");
}

TEST_F(WakeOutcomesTest, AStopListeningThatCannotBeSavedIsLoggedAndStaysOffInMemory) {
  testing::LogCapture log("morvel_agent");
  // A regular file where a folder should be makes the index unopenable, so the save must fail.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  SpokenCommandRunner runner{dir.path() / "not-a-folder" / "index.db", presence, voice, gate};
  run_spoken_command(runner, VoiceOrigin::Wake,
                     Json{{"command", {{"kind", "stopListening"}}}, {"from", "wake"}, {"state", "done"}, {"text", "stop listening"}});
  // Exactly one failure is logged, and the in-memory setting stays off regardless.
  ASSERT_EQ(log.with_message("stopping listening was not saved").size(), 1u);
  EXPECT_FALSE(live_listen());
}

}  // namespace
}  // namespace morvel::agent
