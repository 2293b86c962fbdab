// The shell's copy of the agent's state and the texts made from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/state.h"
#include "shell/testing/fakes.h"
#include "shell/texts.h"

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;

// Lets each case be written as JSON text.
Json parse(const char* text) { return Json::parse(text); }

// The rounding is checked at its edges. 499,999 bytes is under half a MB, so it reads "under 1
// MB", while 500,000 rounds up to "1 MB". 1,250,000,000 rounds up to "1.3 GB". 999,999,999 stays
// in MB as "1000 MB", and 9,960,000,000 shows "10 GB" with no decimal. UINT64_MAX must format
// without overflow.
TEST(StatusTexts, SizesRoundHalvesAwayFromZeroInDecimalUnits) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 MB"},
      {1, "under 1 MB"},
      {499'999, "under 1 MB"},
      {500'000, "1 MB"},
      {1'200'000, "1 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1 GB"},
      {1'234'000'000, "1.2 GB"},
      {1'250'000'000, "1.3 GB"},
      {2'500'000'000, "2.5 GB"},
      {9'960'000'000, "10 GB"},
      {10'000'000'000, "10 GB"},
      {12'345'678'901, "12 GB"},
      {UINT64_MAX, "18446744074 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// INT64_MIN checks that a negative count cannot overflow when it is made positive.
TEST(StatusTexts, CountsGroupThousands) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1'234'567, "1,234,567"}, {-1500, "-1,500"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_count(count), text) << count;
}

// Upper case can lengthen a phrase, as the ß case shows. An empty phrase must stay empty, and a
// phrase that is already capitalized must come back unchanged.
TEST(StatusTexts, PhrasesShowWithTheirFirstLetterInFullUpperCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hey morvel", "Hey Morvel"}, {"hey tamwy", "Hey TamWy"}, {"hello there", "Hello there"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // été -> Été
      {"\xC3\x9F" "ig", "SSig"},                       // ßig -> SSig
      {"", ""},                                        {"Hey Morvel", "Hey Morvel"},
  };
  for (const auto& [phrase, shown] : cases) EXPECT_EQ(display_phrase(phrase), shown) << phrase;
}

// These are the defaults before any reply: listening "off", total 0.
TEST(StatusTexts, BeforeAnyReplyNothingIsListenedForAndTheLibraryIsEmpty) {
  ShellState s;
  EXPECT_EQ(listening_line(s), "Not listening");
  EXPECT_EQ(progress_line(s), "No photos yet");
}

// Each row applies its JSON to a fresh state, in order, and reads the
// progress line.
TEST(StatusTexts, ProgressLines) {
  struct Case {
    const char* name;
    std::vector<const char*> status;  // status results, applied in order
    const char* line;
  };
  // The rows also fix precedence: compacting wins over paused, and unfinished indexing wins over
  // freeing. A fractional total or one past 64 bits keeps the earlier total. A status that is not
  // an object changes nothing.
  const std::vector<Case> cases = {
      {"indexing", {R"({"total":1500,"indexed":300,"complete":false,"paused":false})"}, "Indexing 300 of 1,500"},
      {"paused", {R"({"total":1500,"indexed":300,"complete":false,"paused":true})"}, "Indexing paused"},
      {"complete", {R"({"total":1500,"indexed":1500,"complete":true,"cleanup":{"state":"idle"}})"},
       "1,500 photos, up to date"},
      {"a fractional total is ignored", {R"({"total":1500,"complete":true})", R"({"total":12.0})"},
       "1,500 photos, up to date"},
      {"a total past 64 bits is ignored", {R"({"total":7})", R"({"total":18446744073709551615})"},
       "7 photos, up to date"},
      {"progress without cleanup keeps it",
       {R"({"cleanup":{"state":"compacting"}})", R"({"total":3,"indexed":1,"complete":false})"},
       "Compacting your library"},
      {"compacting wins over paused", {R"({"paused":true,"cleanup":{"state":"compacting"}})"},
       "Compacting your library"},
      {"freeing", {R"({"total":9,"cleanup":{"state":"freeing","reclaimed":1200000,"total":3000000000}})"},
       "Freeing up space, 1 MB of 3 GB"},
      {"freeing with bad counts", {R"({"cleanup":{"state":"freeing","reclaimed":-5,"total":"x"}})"},
       "Freeing up space, 0 MB of 0 MB"},
      {"indexing wins over freeing",
       {R"({"total":3,"indexed":1,"complete":false,"cleanup":{"state":"freeing","reclaimed":1,"total":2}})"},
       "Indexing 1 of 3"},
      {"freed", {R"({"total":4,"cleanup":{"state":"freed","freed":2500000000}})"}, "2.5 GB freed"},
      {"a little freed", {R"({"cleanup":{"state":"freed","freed":700}})"}, "under 1 MB freed"},
      {"refused counts as idle", {R"({"total":4,"cleanup":{"state":"refused","needs":5}})"}, "4 photos, up to date"},
      {"failed counts as idle", {R"({"cleanup":{"state":"failed"}})"}, "No photos yet"},
      {"not an object", {R"([1,2])", R"("status")"}, "No photos yet"},
  };
  // Each row starts from a fresh state, so no earlier row's fields carry over.
  for (const auto& c : cases) {
    ShellState s;
    for (const char* json : c.status) apply_status(s, parse(json));
    EXPECT_EQ(progress_line(s), c.line) << c.name;
  }
}

// The freed line stays for sixty seconds from the first report. At 40s the same amount is applied
// again without restarting the time. At 59s the line still shows, and at 60s it falls back to the
// photo count, since `complete` defaults to true.
TEST(StatusTexts, FreedShowsForSixtySecondsFromItsFirstReport) {
  testing::FakeClock clock;
  ShellState s;
  s.clock = clock.clock();
  s.total = 10;
  const Json freed = parse(R"({"state":"freed","freed":2500000000})");
  apply_cleanup(s, freed);
  clock.now += 40s;
  apply_cleanup(s, freed);  // the same amount again: the minute is not restarted
  EXPECT_EQ(progress_line(s), "2.5 GB freed");
  clock.now += 19s;
  EXPECT_EQ(progress_line(s), "2.5 GB freed");
  clock.now += 1s;
  EXPECT_EQ(progress_line(s), "10 photos, up to date");
  // Another amount starts its own minute; a time ahead of the clock is recent.
  apply_cleanup(s, parse(R"({"state":"freed","freed":3000000})"));
  EXPECT_EQ(progress_line(s), "3 MB freed");
  // A report time ahead of the clock is still treated as recent.
  s.cleanup.at = clock.now + 1h;
  EXPECT_EQ(progress_line(s), "3 MB freed");
}

TEST(StatusTexts, ListeningFollowsVoiceSettingsAndListeningEvents) {
  struct Step {
    const char* settings;   // voiceSettings result, or null
    const char* listening;  // the "state" of a listening event, or null
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* line;
    bool voice_ready;
  };
  // Here `voiceModel` is false, so every case using this text expects `voice_ready` to be false.
  const char* both = R"({"listen":true,"phrases":["hey morvel","hey tamwy"],"wakeModel":true,"voiceModel":false})";
  const std::vector<Case> cases = {
      {"settings alone do not start listening", {{both, nullptr}}, "Not listening", false},
      {"listening", {{both, nullptr}, {nullptr, "listening"}}, "Listening for Hey Morvel or Hey TamWy", false},
      {"listen true keeps the last event",
       {{nullptr, "listening"}, {both, nullptr}},
       "Listening for Hey Morvel or Hey TamWy",
       false},
      {"paused", {{both, nullptr}, {nullptr, "paused"}}, "Listening paused while voice search runs", false},
      {"failed", {{both, nullptr}, {nullptr, "failed"}}, "Not listening", false},
      {"listen false turns it off", {{nullptr, "listening"}, {R"({"listen":false,"phrases":["x"]})", nullptr}},
       "Not listening", false},
      {"no phrases", {{R"({"listen":true,"phrases":[]})", nullptr}, {nullptr, "listening"}}, "Listening for ",
       false},
      {"only texts are phrases",
       {{R"({"listen":true,"phrases":[3,"\u00e9cho",null],"wakeModel":true,"voiceModel":true})", nullptr},
        {nullptr, "listening"}},
       "Listening for \xC3\x89" "cho",
       true},
      {"ready needs both models true", {{R"({"wakeModel":true,"voiceModel":1})", nullptr}}, "Not listening", false},
  };
  for (const auto& c : cases) {
    ShellState s;
    for (const auto& step : c.steps) {
      if (step.settings) apply_voice_settings(s, parse(step.settings));
      if (step.listening) {
        // This sets the state directly and then recomputes `listening_for`, as a listening event
        // would.
        s.listening = step.listening;
        update_listening_for(s);
      }
    }
    EXPECT_EQ(listening_line(s), c.line) << c.name;
    EXPECT_EQ(s.voice_ready, c.voice_ready) << c.name;
  }
}

TEST(StatusTexts, SyncAccountAndSound) {
  ShellState s;
  // Only the first entry's name is taken.
  apply_sync_status(s, parse(R"({"pending":[{"name":"Study Mac"},{"name":"Other"}]})"));
  EXPECT_EQ(s.sync_pending_name, "Study Mac");
  // The first entry has no name, so nothing is pending, even though the second entry has a name.
  apply_sync_status(s, parse(R"({"pending":[{"id":"x"},{"name":"Other"}]})"));
  EXPECT_FALSE(s.sync_pending_name);
  apply_sync_status(s, parse(R"({"pending":[{"name":"A"}]})"));
  // An empty list clears the pending name set just before it.
  apply_sync_status(s, parse(R"({"pending":[]})"));
  EXPECT_FALSE(s.sync_pending_name);

  apply_account_status(s, parse(R"({"state":"signedOut","problem":"signedOutElsewhere"})"));
  EXPECT_TRUE(s.signed_out_elsewhere);
  apply_account_status(s, parse(R"({"state":"signedOut","problem":null})"));
  EXPECT_FALSE(s.signed_out_elsewhere);

  // A bare string, or an object without "state", gives Unknown, since the state is read only from
  // an object's "state" text.
  const std::vector<std::pair<const char*, SoundState>> sounds = {
      {R"({"state":"ready"})", SoundState::Ready},   {R"({"state":"muted"})", SoundState::Muted},
      {R"({"state":"absent"})", SoundState::Absent}, {R"({"state":"odd"})", SoundState::Unknown},
      {R"({})", SoundState::Unknown},                {R"("muted")", SoundState::Unknown},
  };
  for (const auto& [json, state] : sounds) {
    apply_sound_status(s, parse(json));
    EXPECT_EQ(s.sound, state) << json;
  }
}

}  // namespace
}  // namespace morvel::shell
