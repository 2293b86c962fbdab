/*
 * Tests the sync-record code from stamp text up to whole libraries. The cases cover stamp parsing
 * and order, the hybrid clock's ticking and observing, local field edits and their stamps, a table
 * of merge cases plus a symmetry check, the exact written and accepted record text, record ids,
 * and the memories-first sort. The helpers stamp and make build records by hand, so a field can
 * carry a value, a stamp text or both, including stamps that do not parse. A fixture finishes by
 * carrying a database's records through text and a shuffled batch into a second index and
 * comparing the two.
 */
#include "cloud/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/testing/temp_dir.h"
#include "db/content_fixture.h"
#include "db/lib.h"
#include "db/sync.h"

namespace morvel::cloud {
namespace {

using nlohmann::json;

// A fixed wall-clock base in milliseconds, far below the ceiling, so offsets of hours and counters
// stay ordinary.
constexpr uint64_t N = 1'700'000'000'000;
constexpr uint32_t kMaxCounter = std::numeric_limits<uint32_t>::max();

// The default device "dev" matches the "1:2:dev" texts used by the record text tests.
std::string stamp(uint64_t millis, uint32_t counter, std::string device = "dev") {
  return stamp_text({millis, counter, std::move(device)});
}

// One field of a hand-made record: a value, a stamp text, or both.
struct Field {
  std::string name;
  std::optional<json> value;
  std::optional<std::string> stamp;
};

// Fields go in with emplace, so a repeated name keeps its first value and stamp.
Record make(std::initializer_list<Field> fields, uint32_t v = 1, std::string kind = "tag") {
  Record r{v, std::move(kind), {}, {}};
  for (const auto& f : fields) {
    if (f.value) r.f.emplace(f.name, *f.value);
    if (f.stamp) r.t.emplace(f.name, *f.stamp);
  }
  return r;
}

TEST(ClockStampTest, TextAndParse) {
  struct Case {
    std::string text;
    std::optional<ClockStamp> want;
  };
  // Accepted: one leading '+' on either number, leading zeros, an empty device, colons in the
  // device, and both maximum widths. Rejected: any '-' (even "-0"), trailing letters, a missing
  // part, one past either maximum, empty numbers, a bare or doubled '+', and spaces.
  const Case cases[] = {
      {"1:2:abcd1234", ClockStamp{1, 2, "abcd1234"}},
      {"+5:0:d", ClockStamp{5, 0, "d"}},
      {"007:+3:d", ClockStamp{7, 3, "d"}},
      {"1:2:", ClockStamp{1, 2, ""}},
      {"1:2:a:b:c", ClockStamp{1, 2, "a:b:c"}},
      {"18446744073709551615:4294967295:x", ClockStamp{std::numeric_limits<uint64_t>::max(), kMaxCounter, "x"}},
      {"-5:0:d", std::nullopt},
      {"5:-0:d", std::nullopt},
      {"1:2x:d", std::nullopt},
      {"1:x:d", std::nullopt},
      {"1:2", std::nullopt},
      {"12", std::nullopt},
      {"1:4294967296:d", std::nullopt},
      {"18446744073709551616:0:d", std::nullopt},
      {"::d", std::nullopt},
      {"+:0:d", std::nullopt},
      {"++1:0:d", std::nullopt},
      {" 1:0:d", std::nullopt},
      {"1 :0:d", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_clock_stamp(c.text), c.want) << c.text;
    if (c.want) {
      // stamp_text drops the '+' and leading zeros, so "007:+3:d" comes back as "7:3:d". That text
      // still parses to the same stamp.
      EXPECT_EQ(parse_clock_stamp(stamp_text(*c.want)), c.want) << c.text;
    }
  }
  EXPECT_EQ(stamp_text({1700000000000, 0, "abcd1234"}), "1700000000000:0:abcd1234");
}

TEST(ClockStampTest, OrderIsMillisThenCounterThenDeviceBytes) {
  // The defaulted <=> compares millis, then counter, then the device string, so a prefix sorts
  // first and bytes compare unsigned.
  const std::pair<ClockStamp, ClockStamp> lower_higher[] = {
      {{1, 9, "z"}, {2, 0, "a"}},
      {{5, 1, "z"}, {5, 2, "a"}},
      {{5, 1, "ab"}, {5, 1, "b"}},
      {{5, 1, "ab"}, {5, 1, "abc"}},
      {{5, 1, ""}, {5, 1, "a"}},
      {{5, 1, "z"}, {5, 1, "\xc3\xa9"}},  // bytes compare unsigned: 0x7a < 0xc3
  };
  for (const auto& [lower, higher] : lower_higher) {
    EXPECT_LT(lower, higher) << stamp_text(lower) << " < " << stamp_text(higher);
    EXPECT_GT(higher, lower);
    EXPECT_NE(lower, higher);
  }
  EXPECT_EQ((ClockStamp{5, 1, "a"}), (ClockStamp{5, 1, "a"}));
}

TEST(HybridClockTest, APassStampsFieldsInNameOrderWithDeletedLast) {
  HybridClock clock("0123456789abcdef", N);
  EXPECT_EQ(clock.device(), "01234567");
  // The JSON object orders names as created_at, memory, name, sort. The first tick takes N with
  // counter 0, the next three count up to 3, and "deleted" comes last with 4.
  Record r = new_record("memory", {{"sort", "own"}, {"name", "Trip"}, {"memory", "m"}, {"created_at", 5}}, clock, N);
  EXPECT_EQ(r.t, (StampMap{{"created_at", stamp(N, 0, "01234567")},
                           {"memory", stamp(N, 1, "01234567")},
                           {"name", stamp(N, 2, "01234567")},
                           {"sort", stamp(N, 3, "01234567")},
                           {"deleted", stamp(N, 4, "01234567")}}));
  EXPECT_EQ(r.f.at("deleted"), json(false));
  EXPECT_EQ(r.v, 1u);
  // The pass's next stamp continues the count, even with a wall clock that
  // went back meanwhile.
  EXPECT_EQ(clock.tick(N - 10), (ClockStamp{N, 5, "01234567"}));
  // N + 1 is above the last stamp, so the clock takes it and the counter restarts at 0.
  EXPECT_EQ(clock.tick(N + 1), (ClockStamp{N + 1, 0, "01234567"}));
}

TEST(HybridClockTest, StampsContinueAfterALaterObservedStamp) {
  HybridClock clock("device-id", N);
  // Neither observed stamp is more than a day ahead of N, so neither is flagged.
  EXPECT_FALSE(clock.observe({N + 5000, 7, "other"}));
  EXPECT_FALSE(clock.observe({N + 5000, 3, "zzz"}));  // lower: leaves the clock as it is
  // The wall clock N is behind the observed N + 5000, so ticks continue that stamp's counter from
  // 7. The device is cut to eight characters.
  EXPECT_EQ(clock.tick(N), (ClockStamp{N + 5000, 8, "device-i"}));
  EXPECT_EQ(clock.tick(N), (ClockStamp{N + 5000, 9, "device-i"}));
}

TEST(HybridClockTest, DeviceIsTheIdsFirstEightCharacters) {
  EXPECT_EQ(HybridClock("abc", 0).device(), "abc");
  EXPECT_EQ(HybridClock("", 0).device(), "");
  EXPECT_EQ(HybridClock("12345678", 0).device(), "12345678");
  // Each "\xc3\xa9" counts as one character, so eight characters span ten bytes here.
  EXPECT_EQ(HybridClock("\xc3\xa9t\xc3\xa9-12345", 0).device(), "\xc3\xa9t\xc3\xa9-1234");
}

TEST(HybridClockTest, CounterAtItsMaximumCarriesIntoTheMillisecond) {
  HybridClock clock("d", N);
  // Observing moves the counter to one below its maximum, so the next tick reaches the maximum and
  // the one after carries.
  clock.observe({N, kMaxCounter - 1, "x"});
  ClockStamp before = clock.tick(N);
  EXPECT_EQ(before, (ClockStamp{N, kMaxCounter, "d"}));
  ClockStamp after = clock.tick(N);
  EXPECT_EQ(after, (ClockStamp{N + 1, 0, "d"}));
  EXPECT_GT(after, before);
  EXPECT_EQ(clock.tick(N), (ClockStamp{N + 1, 1, "d"}));
}

TEST(HybridClockTest, RunawayStampsAreIgnoredAndFarAheadOnesFlagged) {
  HybridClock clock("d", N);
  // At or past the ceiling: as if there were no stamp.
  EXPECT_FALSE(clock.observe({kStampCeilingMillis, 0, "x"}));
  EXPECT_FALSE(clock.observe({std::numeric_limits<uint64_t>::max(), 0, "x"}));
  // The whole clock, wall clock included, equals a fresh one, so neither ceiling stamp was
  // adopted.
  EXPECT_EQ(clock, HybridClock("d", N));

  // A day ahead is still ordinary skew; 25 h is flagged, and observed all
  // the same, so later local edits still win over it.
  constexpr uint64_t hour = 3'600'000;
  // Exactly 24 hours ahead is not flagged, because the test in observe is strictly greater.
  EXPECT_FALSE(clock.observe({N + 24 * hour, 0, "x"}));
  EXPECT_TRUE(clock.observe({N + 25 * hour, 2, "x"}));
  // The flagged stamp was still adopted, so a local tick at N continues its counter from 2.
  EXPECT_EQ(clock.tick(N), (ClockStamp{N + 25 * hour, 3, "d"}));
  // One millisecond below the ceiling is still observed and flagged.
  EXPECT_TRUE(clock.observe({kStampCeilingMillis - 1, 0, "x"}));

  // A record flags when any of its stamps is far ahead; unparsable stamps
  // are passed over.
  HybridClock fresh("d", N);
  // "junk" is skipped, and the other stamp is only an hour ahead, so nothing is flagged.
  EXPECT_FALSE(observe_record(fresh, make({{"a", json(1), stamp(N + hour, 0)}, {"b", json(2), "junk"}})));
  EXPECT_TRUE(observe_record(fresh, make({{"a", json(1), stamp(N, 0)}, {"b", json(2), stamp(N + 25 * hour, 4)}})));
  // The clock took the far-ahead stamp's millis and counter, N + 25 h and 4.
  EXPECT_EQ(fresh.last(), N + 25 * hour);
  EXPECT_EQ(fresh.counter(), 4u);
}

TEST(RecordFieldsTest, SettingTheValueHeldIssuesNoStamp) {
  HybridClock clock("d", N);
  Record r = new_record("setting", {{"key", "voice.speak"}, {"value", "1"}}, clock, N);
  const Record before = r;
  const HybridClock clock_before = clock;
  // The value already held issues nothing, as shown by the record and the clock both comparing
  // equal to their copies.
  EXPECT_FALSE(set_record_field(r, clock, N + 9, "value", "1"));
  EXPECT_TRUE(records_equal(r, before));
  EXPECT_EQ(clock, clock_before);
  // Equal as JSON values counts as held, whatever the number's type.
  Record n = make({{"n", json(1), stamp(1, 0)}});
  // json(1.0) equals json(1) under JSON equality, so no stamp is issued although the number's type
  // differs.
  EXPECT_FALSE(set_record_field(n, clock, N, "n", json(1.0)));

  EXPECT_TRUE(set_record_field(r, clock, N + 9, "value", "0"));
  EXPECT_EQ(r.f.at("value"), json("0"));
  // N + 9 is above the clock's last N, so the new stamp restarts the counter at 0.
  EXPECT_EQ(r.t.at("value"), stamp(N + 9, 0, "d"));
}

TEST(RecordFieldsTest, ApplyLocalFieldsTouchesOnlyWhatItIsGiven) {
  HybridClock clock("d", N);
  Record r = make({{"name", json("Trip"), stamp(1, 0)},
                   {"sort", json("own"), stamp(1, 1)},
                   {"extra", json(7), stamp(1, 2)},
                   {"deleted", json(false), stamp(1, 3)}});
  // Every given value and "deleted" already match, so the result is none and the clock never
  // ticked (last() is still 0).
  EXPECT_FALSE(apply_local_fields(r, {{"name", "Trip"}, {"sort", "own"}}, false, clock, N));
  EXPECT_EQ(clock.last(), 0u);

  auto renamed = apply_local_fields(r, {{"name", "Summer"}}, false, clock, N);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->f.at("name"), json("Summer"));
  // Only "name" changed, so it takes the pass's first stamp, N:0.
  EXPECT_EQ(renamed->t.at("name"), stamp(N, 0, "d"));
  for (const char* kept : {"sort", "extra", "deleted"}) {
    EXPECT_EQ(renamed->f.at(kept), r.f.at(kept)) << kept;
    EXPECT_EQ(renamed->t.at(kept), r.t.at(kept)) << kept;
  }

  // Marking removed keeps the other fields and stamps only "deleted".
  auto removed = apply_local_fields(*renamed, fields_without_deleted(*renamed), true, clock, N);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(is_deleted(*removed));
  EXPECT_EQ(removed->t.at("deleted"), stamp(N, 1, "d"));
  EXPECT_EQ(removed->t.at("name"), renamed->t.at("name"));
  // name, sort and extra remain once "deleted" is left out.
  EXPECT_EQ(fields_without_deleted(*removed).size(), 3u);
}

TEST(RecordFieldsTest, OnlyTrueCountsAsDeleted) {
  // Values other than the JSON true all read as not deleted, as does a record with no "deleted" at
  // all.
  for (const json& value : {json(false), json(1), json("true"), json(nullptr)})
    EXPECT_FALSE(is_deleted(make({{"deleted", value, std::nullopt}}))) << value.dump();
  EXPECT_FALSE(is_deleted(make({})));
  EXPECT_TRUE(is_deleted(make({{"deleted", json(true), std::nullopt}})));
}

TEST(MergeRecordsTest, Table) {
  // A stamp exactly at the ceiling, whose device "zzz" would win every device tie if it counted.
  const std::string ceiling = stamp_text({kStampCeilingMillis, 0, "zzz"});
  struct Case {
    const char* what;
    Record a, b, want;
  };
  // For example, in "later stamp wins either way round" a's name at 9:0 beats 8:5, while b's sort
  // at 1:1 beats 1:0, so the result mixes both sides.
  const Case cases[] = {
      {"identical copies",
       make({{"name", json("x"), stamp(3, 1)}, {"deleted", json(false), stamp(3, 2)}}),
       make({{"name", json("x"), stamp(3, 1)}, {"deleted", json(false), stamp(3, 2)}}),
       make({{"name", json("x"), stamp(3, 1)}, {"deleted", json(false), stamp(3, 2)}})},
      {"later stamp wins either way round",
       make({{"name", json("a"), stamp(9, 0)}, {"sort", json("own"), stamp(1, 0)}}),
       make({{"name", json("b"), stamp(8, 5)}, {"sort", json("newest"), stamp(1, 1)}}),
       make({{"name", json("a"), stamp(9, 0)}, {"sort", json("newest"), stamp(1, 1)}})},
      {"equal stamps: Alpha and beta give beta",
       make({{"name", json("Alpha"), stamp(5, 0)}}), make({{"name", json("beta"), stamp(5, 0)}}),
       make({{"name", json("beta"), stamp(5, 0)}})},
      {"equal stamps: beta and Alpha give beta",
       make({{"name", json("beta"), stamp(5, 0)}}), make({{"name", json("Alpha"), stamp(5, 0)}}),
       make({{"name", json("beta"), stamp(5, 0)}})},
      {"equal stamps: a text that is a prefix loses",
       make({{"n", json(12), stamp(5, 0)}}), make({{"n", json(123), stamp(5, 0)}}),
       make({{"n", json(123), stamp(5, 0)}})},
      {"equal stamps: numbers go by their written form, not their value",
       make({{"n", json(1), stamp(5, 0)}, {"z", json(-0.0), stamp(5, 0)}}),
       make({{"n", json(1.0), stamp(5, 0)}, {"z", json(0.0), stamp(5, 0)}}),
       make({{"n", json(1.0), stamp(5, 0)}, {"z", json(0.0), stamp(5, 0)}})},
      {"equal stamps: the side without the value loses",
       make({{"n", std::nullopt, stamp(5, 0)}}), make({{"n", json(false), stamp(5, 0)}}),
       make({{"n", json(false), stamp(5, 0)}})},
      {"equal millis and counter: the device decides",
       make({{"name", json("z"), stamp(5, 1, "aaaa")}}), make({{"name", json("a"), stamp(5, 1, "aaab")}}),
       make({{"name", json("a"), stamp(5, 1, "aaab")}})},
      {"stamped beats unstamped, whatever the values",
       make({{"name", json("zzz"), std::nullopt}}), make({{"name", json("a"), stamp(1, 0)}}),
       make({{"name", json("a"), stamp(1, 0)}})},
      {"an unparsable stamp is none",
       make({{"name", json("a"), stamp(1, 0)}}), make({{"name", json("b"), "99:x:d"}}),
       make({{"name", json("a"), stamp(1, 0)}})},
      {"neither stamped: a keeps its value",
       make({{"name", json("a"), std::nullopt}}), make({{"name", json("b"), std::nullopt}}),
       make({{"name", json("a"), std::nullopt}})},
      {"neither stamped: b's value when a has none",
       make({}), make({{"name", json("b"), std::nullopt}}), make({{"name", json("b"), std::nullopt}})},
      {"a runaway stamp loses to any real one",
       make({{"name", json("runaway"), ceiling}}), make({{"name", json("b"), stamp(1, 0)}}),
       make({{"name", json("b"), stamp(1, 0)}})},
      {"a runaway stamp against none counts as none",
       make({{"name", json("a"), std::nullopt}}), make({{"name", json("runaway"), ceiling}}),
       make({{"name", json("a"), std::nullopt}})},
      {"names only in a stamp map are dropped",
       make({{"name", json("a"), stamp(1, 0)}, {"ghost", std::nullopt, stamp(9, 0)}}),
       make({{"other", std::nullopt, stamp(9, 0)}}), make({{"name", json("a"), stamp(1, 0)}})},
      {"deleted later than an edit: deleted, edit kept",
       make({{"name", json("new"), stamp(2, 0)}, {"deleted", json(false), stamp(1, 0)}}),
       make({{"name", json("old"), stamp(1, 0)}, {"deleted", json(true), stamp(3, 0)}}),
       make({{"name", json("new"), stamp(2, 0)}, {"deleted", json(true), stamp(3, 0)}})},
      {"a later deleted false revives",
       make({{"name", json("new"), stamp(2, 0)}, {"deleted", json(true), stamp(3, 0)}}),
       make({{"name", json("new"), stamp(2, 0)}, {"deleted", json(false), stamp(4, 0)}}),
       make({{"name", json("new"), stamp(2, 0)}, {"deleted", json(false), stamp(4, 0)}})},
      {"v is the larger, kind is a's", make({}, 1, "tag"), make({}, 3, "memory"), make({}, 3, "tag")},
  };
  for (const auto& c : cases) {
    Record got = merge_records(c.a, c.b);
    EXPECT_TRUE(records_equal(got, c.want)) << c.what;
    // The written text is compared as well because records_equal holds json(1) and json(1.0)
    // equal, while the writer tells them apart.
    EXPECT_EQ(write_record(got), write_record(c.want)) << c.what;
  }
}

TEST(MergeRecordsTest, BothComputersEndWithTheSameRecord) {
  // Field by field: name has equal stamps, so the text "beta" wins; sort has equal millis and
  // counter, so device "ab" wins; pos is unstamped here and stamped there, so 2 wins. Both merge
  // orders reach the same result.
  Record here = make({{"name", json("Alpha"), stamp(5, 0, "aa")},
                      {"sort", json("own"), stamp(7, 0, "aa")},
                      {"pos", json(1), std::nullopt}});
  Record there = make({{"name", json("beta"), stamp(5, 0, "aa")},
                       {"sort", json("oldest"), stamp(7, 0, "ab")},
                       {"pos", json(2), stamp(1, 0, "ab")}});
  EXPECT_EQ(write_record(merge_records(here, there)), write_record(merge_records(there, here)));
}

TEST(RecordTextTest, Unreadable) {
  // Rejected: missing or repeated keys, v negative, past 32 bits, a float or a text, wrong types
  // for kind, f and t, a stamp that is not text, trailing text, arrays of the wrong length, a bare
  // string, empty input, and an invalid UTF-8 byte inside a string.
  const char* cases[] = {
      R"({"v":1,"kind":"tag","f":{}})",
      R"({"v":1,"kind":"tag","t":{}})",
      R"({"kind":"tag","f":{},"t":{}})",
      R"({"v":1,"kind":"tag","kind":"memory","f":{},"t":{}})",
      R"({"v":1,"kind":"tag","f":{},"t":{},"v":1})",
      R"({"v":-1,"kind":"tag","f":{},"t":{}})",
      R"({"v":4294967296,"kind":"tag","f":{},"t":{}})",
      R"({"v":1.5,"kind":"tag","f":{},"t":{}})",
      R"({"v":1.0,"kind":"tag","f":{},"t":{}})",
      R"({"v":"1","kind":"tag","f":{},"t":{}})",
      R"({"v":1,"kind":7,"f":{},"t":{}})",
      R"({"v":1,"kind":"tag","f":[],"t":{}})",
      R"({"v":1,"kind":"tag","f":{},"t":[]})",
      R"({"v":1,"kind":"tag","f":{"a":1},"t":{"a":5}})",
      R"({"v":1,"kind":"tag","f":{},"t":{}} x)",
      R"({"v":1,"kind":"tag","f":{},"t":{}}{})",
      R"([1,"tag",{}])",
      R"([1,"tag",{},{},{}])",
      R"("a record")",
      "",
      "{\"v\":1,\"kind\":\"t\xff\",\"f\":{},\"t\":{}}",
  };
  for (const char* text : cases) {
    auto r = read_record(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_EQ(r.error().phrase(), "unreadable sync record");
    }
  }
  // The error text is the context phrase, a colon, and the reason from read_record.
  EXPECT_EQ(read_record(R"({"v":1,"kind":"tag","kind":"tag","f":{},"t":{}})").error().text(),
            "unreadable sync record: \"kind\" is repeated");
}

TEST(RecordTextTest, Readable) {
  const Record want = make({{"name", json("x"), stamp(1, 2)}, {"deleted", json(true), std::nullopt}});
  // Accepted: the canonical form, keys in any order with extra keys (a nested "v" inside "extra"
  // does not count), the four-element array, and white space around the document.
  const char* cases[] = {
      R"({"v":1,"kind":"tag","f":{"deleted":true,"name":"x"},"t":{"name":"1:2:dev"}})",
      R"({"t":{"name":"1:2:dev"},"extra":[1,{"v":2}],"f":{"name":"x","deleted":true},"kind":"tag","v":1,"extra":0})",
      R"([1,"tag",{"deleted":true,"name":"x"},{"name":"1:2:dev"}])",
      " \n\t{\"v\":1,\"kind\":\"tag\",\"f\":{\"deleted\":true,\"name\":\"x\"},\"t\":{\"name\":\"1:2:dev\"}}\r\n ",
  };
  for (const char* text : cases) {
    auto r = read_record(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_TRUE(records_equal(*r, want)) << text;
  }
  // The widest v fits, and a stamp that does not parse is still read.
  auto widest = read_record(R"({"v":4294967295,"kind":"memory","f":{},"t":{"x":"junk"}})");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->v, 4294967295u);
  EXPECT_EQ(widest->t.at("x"), "junk");  // a stamp that does not parse is read; the merge ignores it
}

TEST(RecordTextTest, WrittenFormByteForByte) {
  Record r = make({{"name", json("Caf\xc3\xa9 \xe2\x98\x95 \"q\"\n\x01"), stamp(1, 0)},
                   {"bad", json("a\xff" "b"), stamp(1, 1)},
                   {"n", json(-3), std::nullopt},
                   {"big", json(uint64_t{18446744073709551615u}), std::nullopt},
                   {"list", json::array({1, "x", nullptr}), std::nullopt},
                   {"deleted", json(false), stamp(1, 2)}},
                  1, "saved_search");
  EXPECT_EQ(write_record(r),
            "{\"v\":1,\"kind\":\"saved_search\",\"f\":{\"bad\":\"a\xef\xbf\xbd" "b\",\"big\":18446744073709551615,"
            "\"deleted\":false,\"list\":[1,\"x\",null],\"n\":-3,"
            "\"name\":\"Caf\xc3\xa9 \xe2\x98\x95 \\\"q\\\"\\n\\u0001\"},"
            "\"t\":{\"bad\":\"1:1:dev\",\"deleted\":\"1:2:dev\",\"name\":\"1:0:dev\"}}");

  // What is written reads back as the same record; the invalid byte comes
  // back as U+FFFD, the same on every computer.
  auto back = read_record(write_record(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->f.at("bad"), json("a\xef\xbf\xbd" "b"));
  // Once the invalid byte is replaced the same way in r, the read-back record equals it.
  r.f.at("bad") = "a\xef\xbf\xbd" "b";
  EXPECT_TRUE(records_equal(*back, r));
}

TEST(RecordIdTest, NameBasedVersion5) {
  // The example of RFC 9562's appendix: the DNS namespace and "www.example.com".
  const UuidNamespace dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // A fixed namespace and name whose expected id is known, which checks the hashing, the bits that
  // are set and the layout together.
  EXPECT_EQ(record_id("www.example.com", dns), "2ed6657d-e927-568b-95e1-2665a8aea6a2");

  // Every computer names a record alike; another namespace names it apart.
  EXPECT_EQ(record_id("memory:m-1"), record_id("memory:m-1"));
  EXPECT_NE(record_id("memory:m-1"), record_id("memory:m-1", dns));
  EXPECT_NE(record_id("memory:m-1"), record_id("memory:m-2"));

  for (std::string key : {"", "memory:x", "saved:caf\xc3\xa9", "tag:abcdef:beach", "setting:voice.speak"}) {
    for (int i = 0; i < 40; ++i) {
      std::string id = record_id(key + std::to_string(i));
      ASSERT_EQ(id.size(), 36u) << id;
      for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-') << id;
      // Offset 14 is the version digit, always '5', and offset 19 holds the variant, one of 8, 9,
      // a or b.
      EXPECT_EQ(id[14], '5') << id;
      EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    }
  }
}

TEST(RecordIdTest, AssociatedDataJoinsFourTexts) {
  // The label comes first, then account, record id and data key id, each joined by '|'.
  EXPECT_EQ(record_associated_data("acct-1", "2ed6657d-e927-568b-95e1-2665a8aea6a2", "dek-9"),
            "morvel/cloud/record/v1|acct-1|2ed6657d-e927-568b-95e1-2665a8aea6a2|dek-9");
}

TEST(SortMemoriesFirstTest, MemoriesFirstOtherwiseInArrivalOrder) {
  std::vector<IdRecord> batch = {{"tag 1", make({}, 1, "tag")},
                                 {"memory 1", make({}, 1, "memory")},
                                 {"photo 1", make({}, 1, "memory_photo")},
                                 {"tag 2", make({}, 1, "tag")},
                                 {"memory 2", make({}, 1, "memory")}};
  sort_memories_first(batch);
  std::vector<std::string> ids;
  for (const auto& [id, record] : batch) ids.push_back(id);
  // The memories keep their order 1 then 2, and the rest keep tag 1, photo 1, tag 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"memory 1", "memory 2", "tag 1", "photo 1", "tag 2"}));
}

// The library's records made into sync records, carried as text in a
// shuffled batch and applied to another computer's index, come out as the
// same library: memories land before the photos that name them.
class RecordsIndexTest : public db::testing::IndexTest {
 protected:
  // Two hash texts written into photo rows as blobs; photos 1 and 3 share kHashA.
  static constexpr char kHashA[] = "aa00000000000000000000000000000000000000000000000000000000000001";
  static constexpr char kHashB[] = "bb00000000000000000000000000000000000000000000000000000000000002";

  // ASSERT_TRUE inside a static void helper ends only the helper, not the test.
  static void run(db::Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  // Adds one folder and three photos, ids 1 to 3, with hashes A, B and A.
  static void add_photos(db::Connection& conn) {
    run(conn, "INSERT INTO folder (id, path, added_at) VALUES (1, '/lib', 0)");
    int id = 1;
    for (const char* hash : {kHashA, kHashB, kHashA}) {
      run(conn, "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash) "
                "VALUES (" + std::to_string(id) + ", 1, '/lib/" + std::to_string(id) + ".jpg', '" +
                std::to_string(id) + ".jpg', 'jpg', 1, 0, 0, X'" + hash + "')");
      ++id;
    }
  }
  // Each local record as "key kind fields", sorted so the two databases compare regardless of row
  // order.
  static std::vector<std::string> written(db::Connection& conn) {
    auto local = db::local_sync_records(conn);
    EXPECT_TRUE(local) << local.error().text();
    std::vector<std::string> out;
    if (local)
      for (const auto& r : *local) out.push_back(r.key + " " + r.kind + " " + r.fields.dump());
    std::sort(out.begin(), out.end());  // rows come in the order they were written
    return out;
  }
};

TEST_F(RecordsIndexTest, AShuffledBatchAppliesMemoriesBeforeTheirPhotos) {
  add_photos(conn);
  run(conn, "INSERT INTO collection (id, name, created_at, sort, sync_id) VALUES "
            "(1, 'Trip', 10, 'own', 'm-1'), (2, 'Beach', 20, 'oldest', 'm-2'), (3, 'Park', 30, 'newest', 'm-3')");
  run(conn, "INSERT INTO collection_photo VALUES (1, 1, 5, 0), (1, 2, 6, 1), (2, 2, 7, 0), (3, 1, 8, 0)");
  run(conn, "INSERT INTO tag (id, name, fold) VALUES (1, 'Sea', 'sea')");
  run(conn, "INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (2, 1, 0)");
  run(conn, "INSERT INTO saved_search VALUES ('Trips', 'trip', '{}', 4)");

  HybridClock clock("here-device", N);
  auto local = db::local_sync_records(conn);
  ASSERT_TRUE(local) << local.error().text();
  std::vector<IdRecord> batch;
  for (const auto& r : *local) {
    // Each record goes through the writer and the reader, as it would on its way between
    // computers.
    auto text = read_record(write_record(new_record(r.kind, r.fields, clock, N)));
    ASSERT_TRUE(text) << text.error().text();
    batch.emplace_back(record_id(r.key), std::move(*text));
  }
  // The fixed seed makes the shuffle the same on every run.
  std::shuffle(batch.begin(), batch.end(), std::mt19937(40));
  auto first_memory = std::find_if(batch.begin(), batch.end(), [](auto& r) { return r.second.kind == "memory"; });
  // This guards the test itself: without a photo ahead of its memory, the sort below would have
  // nothing to prove.
  ASSERT_TRUE(std::any_of(batch.begin(), first_memory, [](auto& r) { return r.second.kind == "memory_photo"; }))
      << "the shuffle should put a memory's photo before it";
  sort_memories_first(batch);

  morvel::testing::TempDir there_dir;
  auto there = db::open_index_with_key(there_dir.path() / "index.db", nullptr);
  ASSERT_TRUE(there) << there.error().text();
  add_photos(*there);
  auto photos = db::photo_ids_by_hash(*there);
  ASSERT_TRUE(photos);
  for (const auto& [id, record] : batch) {
    auto outcome = db::apply_sync_record(*there, record.kind, record.f, is_deleted(record), *photos);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // Every record of the sorted batch must apply, including each photo link whose memory came
    // earlier in the batch.
    EXPECT_EQ(*outcome, db::ApplyOutcome::Applied) << write_record(record);
  }
  // The receiving index must produce the same record list as the source.
  EXPECT_EQ(written(*there), written(conn));
}

}  // namespace
}  // namespace morvel::cloud
