/*
 * Checks the method table end to end: match_request must place every method at its variant
 * position, method_name must give back the exact name, is_write_method must pick out exactly the
 * listed writes, and failures must produce exact texts. It also pins which defaults absent or null
 * params produce. The request helper builds a request with id 1 from JSON text, and error_of
 * reduces any result to a single string so that success and failure cases can share one table.
 */
#include "proto/methods.h"

#include <set>

#include <gtest/gtest.h>

namespace morvel::proto {
namespace {

// If the params text fails to parse, the failure is reported but the request still goes out with
// null params, so the test goes on and fails later with a clearer mismatch.
Request request(std::string method, std::string_view params) {
  auto p = parse_json_line(params);
  EXPECT_TRUE(p) << params;
  return Request{1, std::move(method), p ? *p : Json()};
}

// A matched call becomes "ok", so rows expecting success compare as plain strings alongside the
// error rows.
std::string error_of(std::string method, std::string_view params) {
  auto c = match_request(request(std::move(method), params));
  return c ? "ok" : c.error().text();
}

// Rows follow the Call variant's order, and row i must land at index i. Each row gives the
// smallest params its method accepts, and null where the method reads nothing.
TEST(MatchRequest, EveryMethodLandsAtItsPosition) {
  struct {
    const char* method;
    const char* params;
  } methods[] = {
      {"status", R"(null)"},
      {"quit", R"(null)"},
      {"client", R"(null)"},
      {"openWindow", R"(null)"},
      {"prepareWindow", R"(null)"},
      {"boxClosed", R"(null)"},
      {"explainBox", R"(null)"},
      {"shortcuts", R"(null)"},
      {"setShortcuts", R"(null)"},
      {"shortcutsRegistered", R"(null)"},
      {"pauseShortcuts", R"(null)"},
      {"search", R"({})"},
      {"timeline", R"({})"},
      {"history", R"({})"},
      {"rememberQuery", R"({"query":"q"})"},
      {"forgetQuery", R"({"query":"q"})"},
      {"clearHistory", R"(null)"},
      {"savedSearches", R"(null)"},
      {"saveSearch", R"({"name":"n"})"},
      {"forgetSavedSearch", R"({"name":"n"})"},
      {"photo", R"({"id":1})"},
      {"photoDetails", R"({"id":1})"},
      {"tagPhoto", R"({"id":1,"name":"n"})"},
      {"untagPhoto", R"({"id":1,"name":"n"})"},
      {"tags", R"({})"},
      {"collections", R"(null)"},
      {"createCollection", R"({"name":"n"})"},
      {"renameCollection", R"({"id":1,"name":"n"})"},
      {"forgetCollection", R"({"id":1})"},
      {"addToCollection", R"({"id":1})"},
      {"removeFromCollection", R"({"id":1})"},
      {"setCollectionOrder", R"({"id":1,"order":"own"})"},
      {"moveInCollection", R"({"id":1,"ids":[2],"to":"end"})"},
      {"people", R"(null)"},
      {"namePerson", R"({"id":1,"name":"n"})"},
      {"mergePeople", R"({"from":1,"into":2})"},
      {"personFaces", R"({"id":1})"},
      {"rejectFace", R"({"face":1,"group":2})"},
      {"suggestions", R"(null)"},
      {"dismissSuggestion", R"({"key":"k"})"},
      {"folders", R"(null)"},
      {"addFolder", R"({"path":"/p"})"},
      {"removeFolder", R"({"id":1})"},
      {"library", R"(null)"},
      {"setThumbnailCap", R"({"bytes":1})"},
      {"setFaces", R"({"on":true})"},
      {"facesFound", R"(null)"},
      {"compact", R"(null)"},
      {"filterChoices", R"(null)"},
      {"rescan", R"(null)"},
      {"pause", R"(null)"},
      {"resume", R"(null)"},
      {"conditions", R"({})"},
      {"fetchModels", R"({"bundle":"b"})"},
      {"thumbnail", R"({"id":1,"width":360})"},
      {"voiceStart", R"(null)"},
      {"voiceStop", R"(null)"},
      {"voiceCancel", R"(null)"},
      {"voiceSettings", R"(null)"},
      {"setVoiceSettings", R"({})"},
      {"checkPhrase", R"({"phrase":"p"})"},
      {"voiceEnrol", R"({"phrase":"p"})"},
      {"voiceEnrolCancel", R"(null)"},
      {"voiceForget", R"({"phrase":"p"})"},
      {"voiceSpeak", R"({"text":"t"})"},
      {"voiceSpeakStop", R"(null)"},
      {"sound", R"(null)"},
      {"unmuteMicrophone", R"(null)"},
      {"setSound", R"({})"},
      {"testMicrophone", R"({"on":true})"},
      {"testSpeaker", R"(null)"},
      {"account", R"(null)"},
      {"refreshAccount", R"(null)"},
      {"signIn", R"(null)"},
      {"cancelSignIn", R"(null)"},
      {"acceptTerms", R"({"version":"1"})"},
      {"signOut", R"(null)"},
      {"forgetDevice", R"({"id":"d"})"},
      {"renameDevice", R"({"name":"n"})"},
      {"deleteAccount", R"(null)"},
      {"syncStatus", R"(null)"},
      {"syncNow", R"(null)"},
      {"approveDevice", R"({"id":"d"})"},
      {"rejectDevice", R"({"id":"d"})"},
      {"startSyncOver", R"(null)"},
      {"setSyncedSetting", R"({"key":"k","value":"v"})"},
  };
  // Pins the table's length first, so a missing or extra row fails here before the loop reads past
  // the array.
  ASSERT_EQ(std::size(methods), kMethodCount);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    auto c = match_request(request(methods[i].method, methods[i].params));
    // ASSERT rather than EXPECT, because the next lines read c->index() and would touch a failed
    // Result.
    ASSERT_TRUE(c) << methods[i].method << ": " << c.error().text();
    EXPECT_EQ(c->index(), i) << methods[i].method;
    // Round-trips the name from the variant position, so casing mistakes in the name table show up
    // as well.
    EXPECT_EQ(method_name(*c), methods[i].method);
  }
}

// The expected writes are listed by name and compared through method_name(i), so a wrong entry in
// either the name table or the write table makes the check fail.
TEST(MatchRequest, WriteMethods) {
  const std::set<std::string_view> writes = {
      "explainBox", "setShortcuts", "rememberQuery", "forgetQuery", "clearHistory",
      "saveSearch", "forgetSavedSearch", "tagPhoto", "untagPhoto", "createCollection",
      "renameCollection", "forgetCollection", "addToCollection", "removeFromCollection",
      "setCollectionOrder", "moveInCollection", "namePerson", "mergePeople", "rejectFace",
      "dismissSuggestion", "addFolder", "removeFolder", "setThumbnailCap", "setFaces",
      "setVoiceSettings", "voiceForget", "setSound", "setSyncedSetting"};
  // std::set silently collapses duplicate names, so the count guards against a repeated entry
  // hiding a missing one.
  ASSERT_EQ(writes.size(), 28u);
  for (std::size_t i = 0; i < kMethodCount; ++i)
    EXPECT_EQ(is_write_method(i), writes.contains(method_name(i))) << method_name(i);
  // The Call overload must agree with the position overload for one write method and one read-only
  // method.
  EXPECT_TRUE(is_write_method(*match_request(request("explainBox", "null"))));
  EXPECT_FALSE(is_write_method(*match_request(request("compact", "null"))));
  // A position one past the last method reads as not a write instead of failing.
  EXPECT_FALSE(is_write_method(kMethodCount));
}

// Method names are compared exactly, so "Search", "pause " and the empty name are all unknown.
// Params a method does not read are ignored, whatever their type. A failure inside a nested record
// names that record, e.g. FilterParams. The array form "[1]" fails for thumbnail because width is
// required.
TEST(MatchRequest, ErrorTexts) {
  struct {
    const char* method;
    const char* params;
    const char* result;
  } cases[] = {
      {"Search", "{}", "no such method: Search"},
      {"", "null", "no such method: "},
      {"pause ", "null", "no such method: pause "},
      {"search", "null", "search needs different parameters: invalid type: null, expected struct SearchParams"},
      {"search", "{}", "ok"},
      {"search", R"({"filter":null})",
       "search needs different parameters: invalid type: null, expected struct FilterParams"},
      {"photo", R"({"id":"7"})", R"(photo needs different parameters: invalid type: string "7", expected i64)"},
      {"photo", "{}", "photo needs different parameters: missing field `id`"},
      {"thumbnail", "[1]",
       "thumbnail needs different parameters: invalid length 1, expected struct WithIdAndWidth with 2 elements"},
      {"setFaces", "null", "setFaces needs different parameters: invalid type: null, expected struct FacesParams"},
      {"status", R"({"x":1})", "ok"},
      {"status", "5", "ok"},
      {"status", R"("text")", "ok"},
      {"client", "5", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.method, c.params), c.result) << c.method << " " << c.params;
}

// Pins the lenient readings. For tags, null gives a limit of 200 but {} gives 8, while history
// gives 8 either way. Methods that keep params as sent return them unchanged, including arrays and
// null. A client with no role gets an empty string, and pauseShortcuts is false unless given a
// literal true.
TEST(MatchRequest, AbsentParams) {
  auto tags = match_request(request("tags", "null"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(std::get<call::Tags>(*tags).params.limit, 200u);
  EXPECT_EQ(std::get<call::Tags>(*match_request(request("tags", "{}"))).params.limit, 8u);
  EXPECT_EQ(std::get<call::History>(*match_request(request("history", "null"))).params.limit, 8u);
  EXPECT_EQ(std::get<call::History>(*match_request(request("history", "{}"))).params.limit, 8u);
  EXPECT_EQ(std::get<call::Timeline>(*match_request(request("timeline", "null"))).params.filter,
            FilterParams{});

  EXPECT_EQ(std::get<call::OpenWindow>(*match_request(request("openWindow", "null"))).params, nullptr);
  EXPECT_EQ(std::get<call::SetShortcuts>(*match_request(request("setShortcuts", "[1]"))).params,
            Json::array({1}));
  EXPECT_EQ(std::get<call::Client>(*match_request(request("client", R"({"role":"window"})"))).role,
            "window");
  EXPECT_EQ(std::get<call::Client>(*match_request(request("client", "null"))).role, "");
  EXPECT_EQ(std::get<call::VoiceStart>(*match_request(request("voiceStart", R"({"from":"wake"})"))).from,
            VoiceOrigin::Wake);
  EXPECT_FALSE(std::get<call::PauseShortcuts>(*match_request(request("pauseShortcuts", "null"))).paused);
  EXPECT_TRUE(
      std::get<call::PauseShortcuts>(*match_request(request("pauseShortcuts", R"({"paused":true})"))).paused);
}

}  // namespace
}  // namespace morvel::proto
