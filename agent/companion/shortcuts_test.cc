/*
 * Tests the key-combination grammar and the shortcut methods. A table of parse cases checks
 * canonical forms and exact error texts. SetShortcutsTest runs set_shortcuts and
 * shortcuts_registered against a temporary SQLite file that holds only the setting table. It then
 * checks the returned record, the stored settings, the in-memory state and the log lines captured
 * under the shortcuts target.
 */
#include "agent/companion/shortcuts.h"

#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using proto::Json;
using testing::LogCapture;

struct ParseCase {
  Json value;
  std::string expected;  // the canonical form, or the error text
  bool ok;
};

// Modifiers are checked left to right after trimming, so " Hyper +ctrl+KeyB" reports "Hyper". A
// parse failure on the key comes before any modifier check, as "hyper+" shows.
TEST(ShortcutsTest, KeyCombinationsReadAsTheirCanonicalFormOrAreRefused) {
  const std::vector<ParseCase> cases = {
      {"Ctrl + Shift + K", "control+shift+K", true},
      {"shift+super+ctrl+KeyB", "control+super+shift+KeyB", true},
      {"control+control+KeyB", "control+KeyB", true},
      {"OPTION+F5", "alt+F5", true},
      {"Shift + Cmd + KeyB", "super+shift+KeyB", true},
      {"meta+command+Space", "super+Space", true},
      {nullptr, "control+super+KeyB", true},  // null: the default
      {"shift+KeyB", "shift+KeyB needs Control, Alt or Super", false},
      {"KeyB", "KeyB needs Control, Alt or Super", false},
      {"control+", "control+ does not end in a key", false},
      {"control+super", "control+super does not end in a key", false},
      {"control+\xC3\x84", "control+\xC3\x84 does not end in a key", false},
      {"hyper+KeyB", "hyper is not a modifier", false},
      {"hyper+", "hyper+ does not end in a key", false},
      {" Hyper +ctrl+KeyB", "Hyper is not a modifier", false},
      {5, "search is a key combination or null", false},
      {Json::array(), "search is a key combination or null", false},
  };
  for (const auto& c : cases) {
    // Each value is placed under the member "search", so the type errors name "search".
    auto r = parse_key_combination(Json{{"search", c.value}}, "search", kDefaultSearchShortcut);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().text();
      ASSERT_TRUE(*r) << c.value;
      EXPECT_EQ(**r, c.expected) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text(), c.expected) << c.value;
    }
  }
}

// The cases are null params, an empty object, an object with only the other member, and a string
// that is not an object. Each gives an empty optional.
TEST(ShortcutsTest, AnAbsentMemberLeavesTheShortcutAsItIs) {
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"voice", "alt+V"}}, Json("search")}) {
    auto r = parse_key_combination(params, "search", kDefaultSearchShortcut);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << params;
  }
}

// A connection with just the setting table, as the index has it.
class SetShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(dir.file("index.db"), db::Connection::Mode::ReadWrite);
    ASSERT_TRUE(c);
    conn = std::move(*c);
    // The value column is NOT NULL, so a default stored as the empty text is a real row and is
    // told apart from an absent key.
    ASSERT_TRUE(conn.exec("CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT"));
  }
  std::optional<std::string> stored(std::string_view key) { return *db::get_setting(conn, key); }

  morvel::testing::TempDir dir;
  db::Connection conn;
  ShortcutState state;
  LogCapture log{"morvel_agent::shortcuts"};
};

// The record lists its keys in alphabetical order. "registered" is null because no shell report
// has arrived yet.
TEST_F(SetShortcutsTest, NewCombinationsAreStoredAndPublishedAsOneRecord) {
  auto r = set_shortcuts(state, conn, Json{{"search", "ctrl+alt+F"}, {"voice", "cmd+shift+V"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(proto::json_text(*r),
            R"({"defaults":{"search":"control+super+KeyB","voice":"super+shift+Space"},)"
            R"("registered":null,"search":"control+alt+F","voice":"super+shift+V"})");
  EXPECT_EQ(stored("shortcut.search"), "control+alt+F");
  EXPECT_EQ(stored("shortcut.voice"), "super+shift+V");
  EXPECT_EQ(log.with_message("the shortcuts were changed").size(), 1u);
}

// Both null and a combination that canonicalises to the default store the empty text:
// "ctrl+cmd+KeyB" becomes "control+super+KeyB".
TEST_F(SetShortcutsTest, ADefaultIsStoredAsTheEmptyText) {
  state.search = "control+alt+F";
  ASSERT_TRUE(set_shortcuts(state, conn, Json{{"search", nullptr}}));
  EXPECT_EQ(state.search, "control+super+KeyB");
  EXPECT_EQ(stored("shortcut.search"), "");
  ASSERT_TRUE(set_shortcuts(state, conn, Json{{"search", "ctrl+cmd+KeyB"}}));
  EXPECT_EQ(stored("shortcut.search"), "");
  EXPECT_FALSE(stored("shortcut.voice")) << "an absent member stores nothing";
}

// Each case fails at a different step. The voice collides with the unchanged default search,
// "alt+K" and "option+K" are equal once canonicalised, the search value has the wrong type, and
// the voice is refused after a good search.
TEST_F(SetShortcutsTest, RefusalsChangeNothing) {
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"voice", "control+super+KeyB"}}, "the two shortcuts cannot be the same keys"},
      {Json{{"search", "alt+K"}, {"voice", "option+K"}}, "the two shortcuts cannot be the same keys"},
      {Json{{"search", 5}}, "search is a key combination or null"},
      {Json{{"search", "alt+K"}, {"voice", "shift+V"}}, "shift+V needs Control, Alt or Super"},
  };
  for (const auto& [params, error] : refused) {
    auto r = set_shortcuts(state, conn, params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_EQ(state.search, kDefaultSearchShortcut);
  EXPECT_EQ(state.voice, kDefaultVoiceShortcut);
  EXPECT_FALSE(stored("shortcut.search"));
  EXPECT_FALSE(stored("shortcut.voice"));
  // No event is expected, because the change is logged only on success.
  EXPECT_TRUE(log.events().empty());
}

// Params without members still get the full record, and each call logs a change, hence the count
// of two.
TEST_F(SetShortcutsTest, EmptyParamsChangeNothingButStillAnswer) {
  for (const Json& params : {Json::object(), Json(nullptr)}) {
    auto r = set_shortcuts(state, conn, params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["search"], kDefaultSearchShortcut);
  }
  EXPECT_FALSE(stored("shortcut.search"));
  EXPECT_EQ(log.with_message("the shortcuts were changed").size(), 2u);
}

// Dropping the table makes the setting write fail, so set_shortcuts returns before it updates the
// state.
TEST_F(SetShortcutsTest, AStoreThatFailsLeavesTheStateAsItWas) {
  ASSERT_TRUE(conn.exec("DROP TABLE setting"));
  auto r = set_shortcuts(state, conn, Json{{"search", "alt+K"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(state.search, kDefaultSearchShortcut);
}

TEST_F(SetShortcutsTest, TheShellsReportIsKeptWholeWithAWarningPerFailure) {
  Json report{{"search", "taken"}, {"voice", nullptr}};
  Json record = shortcuts_registered(state, report);
  EXPECT_EQ(record["registered"], report);
  auto warned = log.events();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "the search shortcut was not registered");
  // The captured field shows the text in quotes, so the expected value includes the quote marks.
  EXPECT_EQ(warned[0].field("why"), "\"taken\"");

  // A string or array report is stored unchanged and logs no warning, because warnings are looked
  // for only in an object.
  for (const Json& odd : {Json("taken"), Json::array({"taken"})}) {
    EXPECT_EQ(shortcuts_registered(state, odd)["registered"], odd);
  }
  EXPECT_EQ(log.events().size(), 1u) << "a report that is not an object logs nothing";
  // The last report replaces every earlier one.
  EXPECT_EQ(shortcuts_json(state)["registered"], Json::array({"taken"}));
}

}  // namespace
}  // namespace morvel::agent
