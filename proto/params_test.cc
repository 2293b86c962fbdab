/*
 * Checks the params readers against exact texts, so any change to wording, visiting order or which
 * fields may be left out shows up here. Each table row reads one params line into a record type
 * and compares the result with either "ok" or the failure's text. parse turns fixture text into
 * Json, and outcome folds a reading into one string. FailureCase holds a pointer to an outcome
 * instantiation, so rows for different records share one table. Further tests check the values a
 * successful reading leaves, the filter reader's fields and lengths, and the word readers that
 * never fail.
 */
#include "proto/params.h"

#include <gtest/gtest.h>

namespace morvel::proto {
namespace {

// A fixture that is not valid JSON flags the test as failed and is read as null, so the row still
// runs and the typo is reported against its text.
Json parse(std::string_view text) {
  auto v = parse_json_line(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// "ok", or the reading failure's text.
template <typename R>
std::string outcome(std::string_view params) {
  // Collapsing success to "ok" lets a row expect either outcome with one string comparison; the
  // values read are checked separately in ReadsBothForms.
  auto r = read_params<R>(parse(params));
  return r ? "ok" : r.error().text();
}

// The plain function pointer takes any outcome<R> instantiation, which is what lets rows for
// different record types sit in one array.
struct FailureCase {
  std::string (*read)(std::string_view);
  const char* params;
  const char* result;
};

TEST(ReadParams, OutcomesAndFailureTexts) {
  // FacesParams accepts [true] and WithConditions accepts [], but WithDevices needs both elements
  // even though each is optional and {} reads fine, so optional fields must be given as null in an
  // array. Null is refused for defaulted fields such as limit and forget. A nested failure, like
  // the bad folder inside a SearchParams filter, reads exactly as it would at the top level.
  const FailureCase cases[] = {
      // found values and wanted kinds
      {outcome<WithId>, R"({"id":"7"})", R"(invalid type: string "7", expected i64)"},
      {outcome<WithId>, R"({"id":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {outcome<WithId>, R"({"id":5e0})", "invalid type: floating point `5.0`, expected i64"},
      {outcome<WithId>, R"({"id":-5})", "ok"},
      {outcome<WithId>, R"({"id":9223372036854775807})", "ok"},
      {outcome<WithId>, R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<WithId>, R"({"id":true})", "invalid type: boolean `true`, expected i64"},
      {outcome<WithId>, R"({"id":[1]})", "invalid type: sequence, expected i64"},
      {outcome<WithId>, R"({"id":{}})", "invalid type: map, expected i64"},
      {outcome<WithId>, R"({"id":null})", "invalid type: null, expected i64"},
      {outcome<WithId>, R"({"id":1,"other":"x"})", "ok"},
      {outcome<WithId>, R"({"ID":1})", "missing field `id`"},
      {outcome<WithId>, "null", "invalid type: null, expected struct WithId"},
      {outcome<WithId>, "7", "invalid type: integer `7`, expected struct WithId"},
      {outcome<WithId>, R"("a\"b\\c\u0001")",
       R"(invalid type: string "a\"b\\c\u{1}", expected struct WithId)"},
      {outcome<WithId>, "[]", "invalid length 0, expected struct WithId with 1 element"},
      {outcome<WithId>, "[1,2]", "invalid length 2, expected fewer elements in array"},
      {outcome<WithPath>, R"({"path":1})", "invalid type: integer `1`, expected a string"},
      {outcome<WithOn>, R"({"on":"true"})", R"(invalid type: string "true", expected a boolean)"},
      // visiting order: values as keys are met (byte order), missing fields afterwards
      {outcome<WithIdAndName>, R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {outcome<WithIdAndName>, R"({"name":5,"id":"x"})", R"(invalid type: string "x", expected i64)"},
      {outcome<WithMerge>, "{}", "missing field `from`"},
      {outcome<WithMerge>, R"({"into":1})", "missing field `from`"},
      {outcome<WithFace>, R"({"face":1})", "missing field `group`"},
      // defaults, optionals and null
      {outcome<WithLimit>, R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {outcome<WithLimit>, R"({"limit":null})", "invalid type: null, expected u64"},
      {outcome<FacesParams>, R"({"on":true,"forget":null})", "invalid type: null, expected a boolean"},
      {outcome<FacesParams>, "[true]", "ok"},
      {outcome<WithCollection>, R"({"id":1,"ids":null})", "invalid type: null, expected a sequence"},
      {outcome<WithCollection>, R"({"id":1,"ids":[1,"2"]})", R"(invalid type: string "2", expected i64)"},
      {outcome<WithMove>, R"({"id":1,"to":"end"})", "missing field `ids`"},
      {outcome<WithDevices>, R"(["a"])", "invalid length 1, expected struct WithDevices with 2 elements"},
      {outcome<WithDevices>, R"(["a",null])", "ok"},
      {outcome<WithDevices>, "{}", "ok"},
      {outcome<VoiceSettingsParams>, "[]",
       "invalid length 0, expected struct VoiceSettingsParams with 3 elements"},
      {outcome<VoiceSettingsParams>, R"({"phrases":[1]})", "invalid type: integer `1`, expected a string"},
      {outcome<WithIdAndWidth>, "[1]", "invalid length 1, expected struct WithIdAndWidth with 2 elements"},
      {outcome<WithIdAndWidth>, R"({"id":1,"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {outcome<WithIdAndWidth>, R"({"id":1,"width":4294967295})", "ok"},
      {outcome<WithBytes>, R"({"bytes":18446744073709551615})", "ok"},
      {outcome<WithBytes>, R"({"bytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {outcome<WithKeyValue>, R"({"value":"x"})", "missing field `key`"},
      {outcome<WithVersion>, "false", "invalid type: boolean `false`, expected struct WithVersion"},
      {outcome<WithSearch>, "[\"n\"]", "ok"},
      {outcome<WithConditions>, "[]", "ok"},
      {outcome<WithConditions>, "[true,false,1]", "invalid length 3, expected fewer elements in array"},
      {outcome<WithFilter>, "[]", "ok"},
      {outcome<WithFilter>, R"({"filter":null})", "invalid type: null, expected struct FilterParams"},
      {outcome<SearchParams>, "null", "invalid type: null, expected struct SearchParams"},
      {outcome<SearchParams>, R"(["cat",5,0,{},1])", "invalid length 5, expected fewer elements in array"},
      {outcome<SearchParams>, R"({"filter":{"folder":"1"}})", R"(invalid type: string "1", expected i64)"},
      {outcome<SearchParams>, R"({"filter":"x"})", R"(invalid type: string "x", expected struct FilterParams)"},
  };
  // The params text is printed with each mismatch to identify the row, since rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.result) << c.params;
}

// Fields cut off an array or absent from an object take the defaults declared in params.h (limit
// 10 for SearchParams, 8 for WithLimit), and a null in an optional slot leaves it empty.
TEST(ReadParams, ReadsBothForms) {
  auto s = read_params<SearchParams>(parse(R"(["cat",5])"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->query, "cat");
  EXPECT_EQ(s->limit, 5u);
  EXPECT_EQ(s->offset, 0u);
  EXPECT_EQ(s->filter, FilterParams{});

  auto e = read_params<SearchParams>(parse("{}"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query, "");
  EXPECT_EQ(e->limit, 10u);

  auto l = read_params<WithLimit>(parse("{}"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->limit, 8u);

  auto d = read_params<WithDevices>(parse(R"(["mic",null])"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->input, "mic");
  EXPECT_EQ(d->output, std::nullopt);

  // ids may be absent here, unlike in WithMove, where a missing ids fails.
  auto c = read_params<WithCollection>(parse(R"({"id":3})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ids.empty());

  // WithSearch's filter takes any JSON kind and is stored untouched, here a plain string; its
  // query may be absent.
  auto w = read_params<WithSearch>(parse(R"({"name":"n","filter":"as sent"})"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->filter, "as sent");
  EXPECT_EQ(w->query, "");

  // The reader accepts any text for `to`; "middle" only fails later, when parse_move_position
  // finds no word for it.
  auto m = read_params<WithMove>(parse(R"([4,[1,2],"middle"])"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(parse_move_position(m->to), std::nullopt);

  auto v = read_params<VoiceSettingsParams>(parse(R"({"listen":null,"phrases":["hey"],"speak":false})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->listen, std::nullopt);
  EXPECT_EQ(v->phrases, (std::vector<std::string>{"hey"}));
  EXPECT_EQ(v->speak, false);

  // The object key is the camelCase onBattery; interacting, not sent, stays false.
  auto k = read_params<WithConditions>(parse(R"({"onBattery":true})"));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->on_battery);
  EXPECT_FALSE(k->interacting);
}

// Integer 1 is accepted for colourCoverage, months such as 0 and 13 come through unchecked in the
// order sent, null leaves hasFaces empty and the unknown key x is skipped.
TEST(ReadFilter, Fields) {
  auto f = read_filter(parse(
      R"({"capturedFrom":-10,"capturedTo":20,"capturedMonths":[0,13,7],"folder":2,"colour":"red",)"
      R"("colourCoverage":1,"hasText":true,"hasFaces":null,"collection":9,"formats":["heic"],"x":1})"));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->captured_from, -10);
  EXPECT_EQ(f->captured_to, 20);
  EXPECT_EQ(f->captured_months, (std::vector<uint32_t>{0, 13, 7}));
  EXPECT_EQ(f->folder, 2);
  EXPECT_EQ(f->colour, "red");
  EXPECT_EQ(f->colour_coverage, 1.0f);
  EXPECT_EQ(f->has_text, true);
  EXPECT_EQ(f->has_faces, std::nullopt);
  EXPECT_EQ(f->collection, 9);
  EXPECT_EQ(f->formats, (std::vector<std::string>{"heic"}));

  // The number is narrowed to float, so it equals 0.1f rather than the double 0.1.
  auto c = read_filter(parse(R"({"colourCoverage":0.1})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->colour_coverage, 0.1f);

  EXPECT_EQ(read_filter(parse("{}")).value(), FilterParams{});
  // In array form capturedMonths must be [] rather than null. Nine elements suffice because
  // formats, the last field, may be left off, while eight fall short of the ten fields and eleven
  // are too many.
  EXPECT_EQ(read_filter(parse("[null,null,[],null,null,null,null,null,null]")).value(), FilterParams{});

  // capturedMonths elements are read as u32, so -1 fails as an invalid value rather than an
  // invalid type.
  struct {
    const char* value;
    const char* error;
  } failures[] = {
      {"null", "invalid type: null, expected struct FilterParams"},
      {"[null,null,[],null,null,null,null,null]",
       "invalid length 8, expected struct FilterParams with 10 elements"},
      {"[null,null]", "invalid length 2, expected struct FilterParams with 10 elements"},
      {"[null,null,[],null,null,null,null,null,null,[],1]",
       "invalid length 11, expected fewer elements in array"},
      {R"({"colourCoverage":"0.5"})", R"(invalid type: string "0.5", expected f32)"},
      {R"({"capturedMonths":[-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"capturedMonths":null})", "invalid type: null, expected a sequence"},
      {R"({"capturedFrom":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"colour":3})", "invalid type: integer `3`, expected a string"},
      {R"({"hasText":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"formats":["jpeg",1]})", "invalid type: integer `1`, expected a string"},
      // keys in byte order: "capturedTo" before "folder" whatever the line's order
      {R"({"folder":"x","capturedTo":"y"})", R"(invalid type: string "y", expected i64)"},
  };
  // ASSERT_FALSE stops at a row that unexpectedly reads, before its error text is looked at.
  for (const auto& c : failures) {
    auto r = read_filter(parse(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().text(), c.error) << c.value;
  }
}

// Matching is on the whole text byte for byte, so a capital or a leading space gives no word.
TEST(WordLists, CompareWholeTextByteForByte) {
  EXPECT_EQ(parse_move_position("start"), MovePosition::Start);
  EXPECT_EQ(parse_move_position("earlier"), MovePosition::Earlier);
  EXPECT_EQ(parse_move_position("later"), MovePosition::Later);
  EXPECT_EQ(parse_move_position("end"), MovePosition::End);
  EXPECT_EQ(parse_move_position("End"), std::nullopt);
  EXPECT_EQ(parse_move_position(" end"), std::nullopt);

  // A non-text from, or params that are not an object, fall back to None instead of failing.
  EXPECT_EQ(read_voice_origin(parse(R"({"from":"box"})")), VoiceOrigin::Box);
  EXPECT_EQ(read_voice_origin(parse(R"({"from":"wake"})")), VoiceOrigin::Wake);
  EXPECT_EQ(read_voice_origin(parse(R"({"from":"Box"})")), VoiceOrigin::None);
  EXPECT_EQ(read_voice_origin(parse(R"({"from":1})")), VoiceOrigin::None);
  EXPECT_EQ(read_voice_origin(parse("null")), VoiceOrigin::None);

  // Only the boolean true pauses; the text "true", or true as the whole params, does not.
  EXPECT_TRUE(read_paused(parse(R"({"paused":true})")));
  EXPECT_FALSE(read_paused(parse(R"({"paused":"true"})")));
  EXPECT_FALSE(read_paused(parse("true")));

  // A non-text role, or params in array form, give "".
  EXPECT_EQ(read_role(parse(R"({"role":"window"})")), "window");
  EXPECT_EQ(read_role(parse(R"({"role":5})")), "");
  EXPECT_EQ(read_role(parse(R"(["window"])")), "");
}

}  // namespace
}  // namespace morvel::proto
