/*
 * Tests the voice settings in several ways. Loading is checked field by field against a table of
 * stored rows. The stored text form and its round trip are checked, as is all-or-nothing saving
 * under a refusing trigger, and the log names of wake phrases. Finally, the gated save is checked
 * to wait for a closed gate and to leave the shared record alone on failure.
 */
#include "agent/voice/voice_settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;
const std::vector<std::string> kDefaults{"hey morvel", "hey tamwy"};

// Runs on the fixture's index, whose `conn` is read and written directly by the helpers below.
class VoiceSettingsTest : public db::IndexFixture {
 protected:
  void put(const Rows& rows) {
    for (const auto& [key, value] : rows) ASSERT_TRUE(db::set_setting(conn, key, value));
  }
  // Calls `.value()`, so a database error fails the test instead of reading as a missing row.
  std::optional<std::string> stored(std::string_view key) { return db::get_setting(conn, key).value(); }
};

// Each case starts from no voice rows and expects every field without a usable row to keep its
// default.
TEST_F(VoiceSettingsTest, LoadingFallsBackFieldByField) {
  VoiceSettings enrolled;
  enrolled.enrolment["open sesame"] = Enrolled{{"open", "sesame"}, {"opn sesame"}};
  struct Case {
    const char* name;
    Rows rows;
    VoiceSettings expected;
  };
  VoiceSettings one_phrase;
  one_phrase.phrases = {"open sesame"};
  VoiceSettings on;
  on.listen = on.speak = true;
  VoiceSettings devices;
  devices.input = "mic-1";
  // Trailing whitespace after the phrase list is accepted but trailing text is not. One faulty
  // enrolment entry, including a duplicate key, empties the whole enrolment.
  const Case cases[] = {
      {"no rows", {}, VoiceSettings{}},
      {"flags exactly on", {{"voice.listen", "on"}, {"voice.speak", "on"}}, on},
      {"flags in other spellings", {{"voice.listen", "On"}, {"voice.speak", "1"}}, VoiceSettings{}},
      {"empty phrase list", {{"voice.phrases", "[]"}}, VoiceSettings{}},
      {"one phrase", {{"voice.phrases", "[\"open sesame\"] \r\n"}}, one_phrase},
      {"phrases not all text", {{"voice.phrases", "[\"a\",1]"}}, VoiceSettings{}},
      {"phrases with trailing text", {{"voice.phrases", "[\"a\"] x"}}, VoiceSettings{}},
      {"complete enrolment, extra key ignored",
       {{"voice.enrolment", R"({"open sesame":{"pieces":["open","sesame"],"spellings":["opn sesame"],"x":1}})"}},
       enrolled},
      {"one entry lacking spellings",
       {{"voice.enrolment",
         R"({"a":{"pieces":[],"spellings":[]},"open sesame":{"pieces":["open","sesame"]}})"}},
       VoiceSettings{}},
      {"pieces given twice",
       {{"voice.enrolment", R"({"open sesame":{"pieces":["x"],"pieces":["open","sesame"],"spellings":[]}})"}},
       VoiceSettings{}},
      {"phrase given twice",
       {{"voice.enrolment",
         R"({"a":{"pieces":[],"spellings":[]},"a":{"pieces":[],"spellings":[]}})"}},
       VoiceSettings{}},
      {"spelling not text", {{"voice.enrolment", R"({"a":{"pieces":[],"spellings":[2]}})"}}, VoiceSettings{}},
      {"devices, empty means none", {{"voice.input", "mic-1"}, {"voice.output", ""}}, devices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the voice rows between cases so that no case sees rows left by the one before.
    ASSERT_TRUE(conn.exec("DELETE FROM setting WHERE key LIKE 'voice.%'"));
    put(c.rows);
    EXPECT_EQ(load_voice_settings(conn), c.expected);
  }
}

TEST_F(VoiceSettingsTest, LoadingAnUnreadableIndexGivesTheDefaults) {
  // With the table gone, every read fails, and loading must still give the defaults.
  ASSERT_TRUE(conn.exec("DROP TABLE setting"));
  EXPECT_EQ(load_voice_settings(conn), VoiceSettings{});
}

// Checks the exact stored text. Enrolment keys come out in byte order, so "\"quoted\"" (starting
// with '"') precedes "open sesame", and a device left as none is stored as "".
TEST_F(VoiceSettingsTest, SavedRowsReadBack) {
  VoiceSettings s;
  s.listen = true;
  s.phrases = {"open sesame", "hey morvel"};
  s.enrolment["open sesame"] = Enrolled{{"open", "sesame"}, {}};
  s.enrolment["\"quoted\""] = Enrolled{{}, {"x"}};
  s.output = "alsa_output.usb";
  ASSERT_TRUE(save_voice_settings(conn, s));
  EXPECT_EQ(stored("voice.listen"), "on");
  EXPECT_EQ(stored("voice.speak"), "off");
  EXPECT_EQ(stored("voice.phrases"), R"(["open sesame","hey morvel"])");
  EXPECT_EQ(stored("voice.enrolment"),
            R"({"\"quoted\"":{"pieces":[],"spellings":["x"]},"open sesame":{"pieces":["open","sesame"],"spellings":[]}})");
  EXPECT_EQ(stored("voice.input"), "");
  EXPECT_EQ(stored("voice.output"), "alsa_output.usb");
  EXPECT_EQ(load_voice_settings(conn), s);

  // Saving the defaults overwrites every row, so the enrolment row becomes "{}".
  ASSERT_TRUE(save_voice_settings(conn, VoiceSettings{}));
  EXPECT_EQ(stored("voice.enrolment"), "{}");
  EXPECT_EQ(load_voice_settings(conn), VoiceSettings{});
}

// The trigger refuses only the enrolment row, which is written after listen, speak and phrases.
// The earlier writes in the transaction must be rolled back, leaving listen "off" and no speak
// row.
TEST_F(VoiceSettingsTest, AFailingRowLeavesEveryRowAsItWas) {
  put({{"voice.listen", "off"}, {"voice.phrases", R"(["hey tamwy"])"}});
  exec("CREATE TRIGGER refuse BEFORE INSERT ON setting WHEN NEW.key = 'voice.enrolment' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  VoiceSettings s;
  s.listen = true;
  auto saved = save_voice_settings(conn, s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("refused"), std::string::npos) << saved.error().text();
  EXPECT_EQ(stored("voice.listen"), "off");
  EXPECT_EQ(stored("voice.speak"), std::nullopt);
  EXPECT_EQ(stored("voice.phrases"), R"(["hey tamwy"])");
}

// Covers trimming of each kind of whitespace, any ASCII case, and near misses with extra words,
// missing or doubled spaces, and the empty phrase.
TEST(WakePhraseKind, BuiltInPhrasesTrimmedAndAnyCaseOthersCustom) {
  const std::pair<const char*, const char*> cases[] = {
      {"hey morvel", "hey morvel"},     {"  HEY MORVEL", "HEY MORVEL"}, {"\tHey Tamwy \n", "Hey Tamwy"},
      {"hey morvel please", "custom"}, {"heymorvel", "custom"},       {"open sesame", "custom"},
      {"", "custom"},                  {"hey  morvel", "custom"},
  };
  for (const auto& [phrase, kind] : cases) EXPECT_EQ(wake_phrase_kind(phrase), kind) << phrase;
  EXPECT_EQ(wake_phrase_kinds({"my secret", " hey tamwy"}), (std::vector<std::string>{"custom", "hey tamwy"}));
}

// Gives the function under test its own gate, lock and shared record, over the fixture's index
// path.
class SaveBehindGateTest : public VoiceSettingsTest {
 protected:
  WriteGate gate;
  std::mutex settings_lock;
  VoiceSettings shared;
  SettingsBehindGate where() { return {gate, settings_lock, shared, path()}; }
};

// Closes the gate so the writer thread blocks. The test waits for the log record to know the
// writer is waiting, checks that nothing was saved in memory or in the index, then opens the gate.
TEST_F(SaveBehindGateTest, WaitsForCompactingThenSavesOnce) {
  testing::LogCapture log("morvel_agent");
  gate.close();
  std::optional<Result<VoiceSettings>> outcome;
  std::thread writer([&] {
    outcome = save_behind_write_gate(where(), "saving waits for compacting", [](VoiceSettings& s) {
      s.enrolment["open sesame"] = Enrolled{{"open"}, {}};
    });
  });
  ASSERT_TRUE(log.wait_for("saving waits for compacting")) << "the writer never said it waits";
  {
    std::lock_guard guard(settings_lock);
    EXPECT_TRUE(shared.enrolment.empty()) << "saved while the gate was closed";
  }
  EXPECT_EQ(stored("voice.enrolment"), std::nullopt);
  gate.open();
  writer.join();
  ASSERT_TRUE(outcome && *outcome) << outcome->error().text();
  EXPECT_EQ(shared.enrolment.size(), 1u);
  EXPECT_EQ(load_voice_settings(conn), shared);
  EXPECT_EQ(log.with_message("saving waits for compacting").size(), 1u);

  // An open gate: no waiting record.
  ASSERT_TRUE(save_behind_write_gate(where(), "saving waits for compacting", [](VoiceSettings& s) { s.speak = true; }));
  EXPECT_TRUE(load_voice_settings(conn).speak);
  EXPECT_EQ(log.with_message("saving waits for compacting").size(), 1u);
}

// First every insert is refused, then the path names a folder so the index cannot open. Both fail,
// and the shared record stays at its defaults.
TEST_F(SaveBehindGateTest, AFailedSaveLeavesTheSharedSettings) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(save_behind_write_gate(where(), "waits", [](VoiceSettings& s) { s.listen = true; }));
  EXPECT_EQ(shared, VoiceSettings{});

  SettingsBehindGate nowhere = where();
  nowhere.index_path = dir.path();  // a folder: the index does not open
  EXPECT_FALSE(save_behind_write_gate(nowhere, "waits", [](VoiceSettings& s) { s.listen = true; }));
  EXPECT_EQ(shared, VoiceSettings{});
}

}  // namespace
}  // namespace morvel::agent
