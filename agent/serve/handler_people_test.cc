/*
 * Tests the people methods through HandlerTest. Photos, face groups and faces are seeded by direct
 * SQL on the fixture's read-write connection, and the events the handler published are read back.
 * The tests cover the people list and its samples, and which calls publish the scrubbed names
 * under "logNames". They also cover refusals for missing ids, face boxes and rejecting a face, and
 * the trip suggestion with its spread samples and its dismissal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/handler_fixture.h"
#include "db/face.h"

namespace morvel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using proto::Json;

// A day number; trip photos are placed at D × 86400 seconds, and the expected suggestion key
// carries D.
constexpr int64_t D = 19000;

class People : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Every photo() goes into this folder.
    exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/lib', 0)");
  }
  // A photo taken (per EXIF) at `at`, in `place` when given.
  int64_t photo(int64_t at = 0, std::optional<std::string> place = std::nullopt) {
    // A running counter gives each photo a distinct path and file name.
    const std::string n = std::to_string(++photos);
    EXPECT_TRUE(rw.execute("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, "
                           "captured_source, first_seen_at) VALUES (1, ?1, ?2, 'jpg', 1, 0, ?3, 'exif', 0)",
                           std::vector<db::SqlValue>{"/lib/" + n + ".jpg", n + ".jpg", at}));
    int64_t id = rw.last_insert_rowid();
    if (place) {
      EXPECT_TRUE(rw.execute("INSERT INTO photo_place (photo_id, city) VALUES (?1, ?2)",
                             std::vector<db::SqlValue>{id, *place}));
    }
    return id;
  }
  int64_t group(std::optional<std::string> name = std::nullopt) {
    EXPECT_TRUE(rw.execute("INSERT INTO face_group (name) VALUES (?1)",
                           std::vector<db::SqlValue>{name ? db::SqlValue(*name) : db::SqlValue()}));
    return rw.last_insert_rowid();
  }
  int64_t face(int64_t photo_id, int64_t group_id) {
    // Each face is a 10 × 10 box at (20, 50) in a 100 × 100 source, tagged with the current face
    // model. It therefore comes back as left 0.2 and top 0.5.
    EXPECT_TRUE(rw.execute("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id, "
                           "model, source_width, source_height) VALUES (?1, 20, 50, 10, 10, 1.0, x'01', 1.0, ?2, ?3, "
                           "100, 100)",
                           std::vector<db::SqlValue>{photo_id, group_id, db::FACE_MODEL}));
    return rw.last_insert_rowid();
  }
  // The names of the last "logNames" event, or none when none was published.
  std::optional<Json> last_log_names() {
    std::optional<Json> names;
    for (const auto& line : published()) {
      auto j = Json::parse(line);
      // A later logNames event overwrites an earlier one, so the last one published wins.
      if (j["event"] == "logNames") names = j["data"]["names"];
    }
    return names;
  }
  int photos = 0;
};

TEST_F(People, ListsPeopleWithTheirSamples) {
  // With no groups, the list is an empty array.
  EXPECT_EQ(ok_text("people"), "[]");
  int64_t p = photo();
  int64_t ann = group("Ann");
  // Four faces on a single photo.
  for (int i = 0; i < 4; ++i) face(p, ann);
  int64_t nameless = group();
  face(photo(), nameless);

  auto reply = call("people");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 2u);
  const Json& first = (*reply)[0];
  EXPECT_EQ(first["id"], ann);
  EXPECT_EQ(first["name"], "Ann");
  EXPECT_EQ(first["faces"], 4);
  EXPECT_EQ(first["photos"], 1);
  ASSERT_EQ(first["samples"].size(), 4u);  // one photo, read once, shown in four samples
  for (const auto& s : first["samples"]) EXPECT_EQ(s["photo"]["id"], p);
  EXPECT_TRUE((*reply)[1]["name"].is_null());

  // A sample whose photo has left the index is left out.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM photo WHERE id = " + std::to_string(p));
  reply = call("people");
  ASSERT_TRUE(reply);
  // faces_json drops faces whose photo is no longer found, which leaves this person with no
  // samples.
  EXPECT_TRUE((*reply)[0]["samples"].empty());
}

TEST_F(People, NamingAndMergingRepublishTheScrubbedNames) {
  int64_t a = group(), b = group("Bea");
  face(photo(), a);
  face(photo(), b);

  // The name is trimmed; the published list then holds both names.
  EXPECT_EQ(ok_text("namePerson", {{"id", a}, {"name", " Ann "}}), R"({"named":true})");
  EXPECT_EQ(last_log_names(), Json({"Ann", "Bea"}));

  // A name another group has in other case is refused; nothing changes.
  EXPECT_EQ(ok_text("namePerson", {{"id", a}, {"name", "bea"}}), R"({"named":false,"takenBy":)" + std::to_string(b) + "}");
  EXPECT_EQ(last_log_names(), std::nullopt);
  EXPECT_EQ(rw.query_text("SELECT name FROM face_group WHERE id = ?1", std::vector<db::SqlValue>{a})->value(), "Ann");

  // After the merge, only Bea's name is published.
  EXPECT_EQ(ok_text("mergePeople", {{"from", a}, {"into", b}}), R"({"merged":true})");
  EXPECT_EQ(last_log_names(), Json({"Bea"}));

  // An empty name makes the person anonymous again.
  EXPECT_EQ(ok_text("namePerson", {{"id", b}, {"name", ""}}), R"({"named":true})");
  // With no named person left, the names list is empty.
  EXPECT_EQ(last_log_names(), Json::array());
  auto listed = call("people");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0]["name"].is_null());
}

TEST_F(People, NamingAMissingPersonFails) {
  EXPECT_EQ(error("namePerson", {{"id", 99}, {"name", "Ann"}}), "no person has the id 99");
  // The failed naming created no group.
  EXPECT_EQ(rw.query_int64("SELECT count(*) FROM face_group")->value(), 0);
  EXPECT_EQ(last_log_names(), std::nullopt);
}

TEST_F(People, MergingWithAMissingPersonFailsAndKeepsBoth) {
  // A named person whose faces are gone (another face model, say) still exists;
  // merging them into nobody must not delete them and answer success.
  int64_t ann = group("Ann"), bea = group("Bea");
  int64_t f = face(photo(), bea);
  struct Case {
    int64_t from, into, missing;
  };
  // The cases are: a missing target, a missing source, and an existing source with a missing
  // target. The source is checked before the target, so the error names whichever is missing
  // first.
  for (const Case& c : {Case{ann, 99, 99}, Case{98, bea, 98}, Case{bea, 97, 97}}) {
    SCOPED_TRACE(std::to_string(c.from) + " into " + std::to_string(c.into));
    EXPECT_EQ(error("mergePeople", {{"from", c.from}, {"into", c.into}}),
              "no person has the id " + std::to_string(c.missing));
    // Both named people survive and the face stays with Bea.
    EXPECT_EQ(rw.query_int64("SELECT count(*) FROM face_group WHERE name IN ('Ann', 'Bea')")->value(), 2);
    EXPECT_EQ(rw.query_int64("SELECT group_id FROM photo_face WHERE id = ?1", std::vector<db::SqlValue>{f})->value(),
              bea);
    EXPECT_EQ(last_log_names(), std::nullopt);
  }
}

TEST_F(People, FacesOfAPersonAndRejectingOne) {
  int64_t g = group("Ann");
  int64_t p = photo();
  int64_t f1 = face(p, g), f2 = face(photo(), g);
  auto faces = call("personFaces", {{"id", g}});
  ASSERT_TRUE(faces) << faces.error().text();
  ASSERT_EQ(faces->size(), 2u);
  // 20 / 100 and 50 / 100 from the seeded box.
  EXPECT_EQ((*faces)[0]["left"], 0.2);
  EXPECT_EQ((*faces)[0]["top"], 0.5);

  EXPECT_EQ(ok_text("rejectFace", {{"face", f2}, {"group", g}}), R"({"rejected":true})");
  faces = call("personFaces", {{"id", g}});
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_EQ((*faces)[0]["face"], f1);
  EXPECT_EQ((*faces)[0]["photo"]["id"], p);
  // Only f1, on photo p, is left after rejecting f2.
  EXPECT_EQ(last_log_names(), std::nullopt);  // rejecting does not rename anyone
}

TEST_F(People, SuggestionsCarrySpreadSamplesAndCanBeDismissed) {
  for (int d = 0; d < 5; ++d) {
    // Eight photos, a minute apart, on each of five days from D−100 to D−60 in Leeds; the reply
    // holds only the Rome suggestion.
    for (int i = 0; i < 8; ++i) photo((D - 100 + 10 * d) * 86400 + i * 60, "Leeds");
  }
  std::vector<int64_t> trip;
  // Ten photos a minute apart on day D in Rome.
  for (int i = 0; i < 10; ++i) trip.push_back(photo(D * 86400 + i * 60, "Rome"));

  auto reply = call("suggestions");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 1u);
  const Json& s = (*reply)[0];
  // The key carries the trip's first and last day, both D here.
  const std::string key = "trip:" + std::to_string(D) + ":" + std::to_string(D);
  EXPECT_EQ(s["key"], key);
  EXPECT_EQ(s["kind"], "trip");
  EXPECT_EQ(s["place"], "Rome");
  EXPECT_EQ(s["start"], D * 86400);
  // The end is the last photo's time, nine minutes into the day.
  EXPECT_EQ(s["end"], D * 86400 + 9 * 60);
  EXPECT_EQ(s["ids"], Json(trip));
  std::vector<int64_t> samples;
  for (const auto& p : s["samples"]) samples.push_back(p["id"]);
  // Ten photos give positions 0, 2, 5 and 7 (k × 10 / 4, rounded down).
  EXPECT_THAT(samples, ElementsAre(trip[0], trip[2], trip[5], trip[7]));

  EXPECT_EQ(ok_text("dismissSuggestion", {{"key", key}}), R"({"dismissed":true})");
  EXPECT_EQ(ok_text("suggestions"), "[]");
  // A key no suggestion has is stored all the same.
  EXPECT_EQ(ok_text("dismissSuggestion", {{"key", "day:1:1"}}), R"({"dismissed":true})");
  // Both dismissals are stored as rows.
  EXPECT_EQ(rw.query_int64("SELECT count(*) FROM suggestion_dismissed")->value(), 2);
}

TEST(SuggestionSamples, SpreadOverTheList) {
  const std::vector<int64_t> ten = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  // Positions 0, 2, 5 and 7 of ten pick 10, 12, 15 and 17.
  EXPECT_THAT(suggestion_samples(ten), ElementsAre(10, 12, 15, 17));
  // With exactly four ids, positions 0 to 3 pick every one.
  EXPECT_THAT(suggestion_samples({1, 2, 3, 4}), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(suggestion_samples({1, 2, 3}), ElementsAre(1, 2, 3));
  EXPECT_THAT(suggestion_samples({}), ElementsAre());
}

}  // namespace
}  // namespace morvel::agent
