/*
 * Checks the JSON and text forms of the protocol records against exact expected strings, so any
 * change to key names, key order, null handling or number formatting shows up as a text
 * difference. Most tests first write a record with default fields in full, then set more fields
 * and check selected keys. sample_photo supplies a photo with only its required fields set, and
 * the face test uses it for both entries of a PhotoMap.
 */
#include "proto/results.h"

#include <cmath>

#include <gtest/gtest.h>

namespace morvel::proto {
namespace {

// Sets only the non-optional fields, so every optional comes out null, why empty and score zero.
Photo sample_photo() {
  Photo p;
  p.id = 4;
  p.path = "/p/a.jpg";
  p.name = "a.jpg";
  p.size_bytes = 1200;
  return p;
}

TEST(PhotoJson, OptionalFieldsAreNullAndKeysSorted) {
  // The whole text shows optionals written as null and keys in byte order, capturedAt before
  // capturedSource and sizeBytes before why.
  EXPECT_EQ(json_text(photo_json(sample_photo())),
            R"({"capturedAt":null,"capturedSource":null,"hash":null,"height":null,"id":4,)"
            R"("name":"a.jpg","path":"/p/a.jpg","score":0.0,"sizeBytes":1200,"why":[],"width":null})");

  Photo p = sample_photo();
  p.hash = std::string(64, 'a');
  p.captured_at = -5;
  p.captured_source = "exif";
  p.width = 3000;
  p.height = 4000;
  p.why = {MatchReason::Memory, MatchReason::Content, MatchReason::Colour};
  p.score = 0.5f;
  Json j = photo_json(p);
  EXPECT_EQ(json_text(j["why"]), R"(["memory","content","colour"])");
  EXPECT_EQ(json_text(j["score"]), "0.5");
  // A negative capture time passes through unchanged.
  EXPECT_EQ(j["capturedAt"], -5);
  p.score = 1;
  // A whole score keeps a fraction part, written 1.0 rather than 1.
  EXPECT_EQ(json_text(photo_json(p)["score"]), "1.0");
  p.score = std::nanf("");
  // A NaN score is written as null.
  EXPECT_EQ(json_text(photo_json(p)["score"]), "null");
  p.score = 0.1f;
  // 0.1f is widened to double before writing, so the text shows the float's exact value rather
  // than 0.1.
  EXPECT_EQ(json_text(photo_json(p)["score"]), "0.10000000149011612");
}

TEST(PhotoJson, QuarterTurnsSwapTheShownSize) {
  using S = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
  EXPECT_EQ(shown_size(4000, 3000, 6), (S{3000, 4000}));
  // Every quarter-turn orientation from 5 to 8 swaps; the streamed value names the failing
  // orientation.
  for (int o : {5, 7, 8}) EXPECT_EQ(shown_size(4000, 3000, o), (S{3000, 4000})) << o;
  EXPECT_EQ(shown_size(4000, 3000, 3), (S{4000, 3000}));
  EXPECT_EQ(shown_size(4000, 3000, std::nullopt), (S{4000, 3000}));
  // With one side unknown nothing swaps, even for orientation 6.
  EXPECT_EQ(shown_size(4000, std::nullopt, 6), (S{4000, std::nullopt}));
}

TEST(FaceJson, NeedsItsPhoto) {
  // Both photos have id 4, and the renamed copy comes later, so it replaces the first.
  PhotoMap photos = photos_by_id({sample_photo(), [] {
                                    Photo later = sample_photo();
                                    later.name = "later.jpg";
                                    return later;
                                  }()});
  EXPECT_EQ(photos.at(4).name, "later.jpg");
  auto face = face_json(FaceBox{9, 4, 0.25, 0.5, 1, 0.125}, photos);
  ASSERT_TRUE(face);
  // The first 49 characters show the face keys in byte order, with the nested photo starting after
  // left.
  EXPECT_EQ(json_text(*face).substr(0, 49), R"({"face":9,"height":0.125,"left":0.25,"photo":{"ca)");
  // A width of 1 is written as a double, 1.0.
  EXPECT_EQ(json_text((*face)["width"]), "1.0");
  // Photo id 5 is not in the map, so no face record comes back.
  EXPECT_FALSE(face_json(FaceBox{9, 5, 0, 0, 0, 0}, photos));
}

TEST(IndexingStatusJson, WrittenOrder) {
  agent::IndexingStatus s;
  s.total = 3;
  // The NaN fraction must appear as null in the text below.
  s.fraction = std::nanf("");
  s.phase = "idle";
  s.pace = "full";
  s.models = {agent::ModelStatus{"content", true, 0, 10, false}};
  // The cleanup object must reappear unchanged inside the status.
  s.cleanup = Json{{"kind", 0}};
  EXPECT_EQ(json_text(indexing_status_json(s)),
            R"({"canRunModels":false,"canSearchByContent":false,"cleanup":{"kind":0},"complete":false,)"
            R"("embedded":0,"faced":0,"facesOn":false,"failed":0,"fraction":null,"indexed":0,)"
            R"("installingModels":false,"models":[{"bytes":10,"fetching":false,"id":"content",)"
            R"("outstanding":0,"present":true}],"pace":"full","paused":false,"phase":"idle","texted":0,"total":3})");
}

TEST(SpokenCommandJson, Kinds) {
  using K = agent::SpokenCommand::Kind;
  EXPECT_EQ(json_text(spoken_command_json({K::Search, "cats"})), R"({"kind":"search","query":"cats"})");
  EXPECT_EQ(json_text(spoken_command_json({K::FilterDate, "last june"})),
            R"({"kind":"filterDate","when":"last june"})");
  EXPECT_EQ(json_text(spoken_command_json({K::Open, "people"})), R"({"kind":"open","view":"people"})");
  // Kinds without a payload drop the text, even the nonempty "x" below.
  EXPECT_EQ(json_text(spoken_command_json({K::OpenSettings, ""})), R"({"kind":"openSettings"})");
  EXPECT_EQ(json_text(spoken_command_json({K::StopListening, ""})), R"({"kind":"stopListening"})");
  EXPECT_EQ(json_text(spoken_command_json({K::StopSpeaking, "x"})), R"({"kind":"stopSpeaking"})");
}

TEST(TextForms, EnrolmentListsHexAndLogs) {
  std::string out;
  enrolment_json(agent::Enrolled{}, out);
  EXPECT_EQ(out, R"({"pieces":[],"spellings":[]})");
  out.clear();
  // The quote inside the second piece must come out escaped.
  enrolment_json(agent::Enrolled{{"hey", "mor\"vel"}, {"hay"}}, out);
  EXPECT_EQ(out, R"({"pieces":["hey","mor\"vel"],"spellings":["hay"]})");

  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(hex_encode(bytes), "00ab");
  // An empty byte span gives an empty string.
  EXPECT_EQ(hex_encode({}), "");

  EXPECT_EQ(json_text(pairs_to_json({{19000, 3}, {-1, 0}})), "[[19000,3],[-1,0]]");
  EXPECT_EQ(json_text(numbers_to_json({1, 12})), "[1,12]");
  EXPECT_EQ(json_text(texts_to_json({"a", "b"})), R"(["a","b"])");
  EXPECT_EQ(json_text(text_to_json("a")), R"("a")");
  EXPECT_EQ(json_text(to_json_array({Json(1), Json("x")})), R"([1,"x"])");

  // The seven counts fill the report's fields in declaration order and come back in that order in
  // the text.
  EXPECT_EQ(debug_text(agent::WalkReport{1, 2, 3, 4, 5, 6, 7}),
            "Report { added: 1, unchanged: 2, modified: 3, moved: 4, removed: 5, placeholders: 6, "
            "unreadable: 7 }");
  EXPECT_EQ(debug_text(agent::PassReport{8, 1}), "Report { done: 8, failed: 1 }");
}

TEST(AccountJson, SignedOutAndDevices) {
  cloud::AccountStatus s;
  s.server = "https://cloud.example";
  // A signed-out status with only the server set writes every optional as null, the device list
  // empty and the state as "signedOut".
  EXPECT_EQ(json_text(account_status_json(s)),
            R"({"busy":false,"cloudDataDeleted":false,"devices":[],"email":null,"problem":null,)"
            R"("server":"https://cloud.example","signInUrl":null,"state":"signedOut","termsVersion":null,)"
            R"("thisDevice":null})");
  s.state = cloud::AccountState::SignedIn;
  s.problem = cloud::AccountProblem::SignedOutElsewhere;
  // The platform is written by name, Macos as "macos", and the device's keys come out sorted.
  s.devices = {cloud::DeviceOut{"d1", "desk", "0.1.0", cloud::Platform::Macos, 10, 20, true, false}};
  Json j = account_status_json(s);
  EXPECT_EQ(j["state"], "signedIn");
  EXPECT_EQ(j["problem"], "signedOutElsewhere");
  EXPECT_EQ(json_text(j["devices"]),
            R"([{"appVersion":"0.1.0","current":false,"firstSeen":10,"id":"d1","lastSeen":20,)"
            R"("name":"desk","paired":true,"platform":"macos"}])");
}

TEST(SyncJson, CodeAndPending) {
  cloud::SyncView v;
  // A default sync view writes state off, a null code and lastSynced, an empty pending list and
  // zero unreadable.
  EXPECT_EQ(json_text(sync_status_json(v)),
            R"({"code":null,"lastSynced":null,"pending":[],"state":"off","unreadable":0})");
  v.state = cloud::SyncViewState::Waiting;
  v.code = "ABC DEF";
  v.last_synced = 99;
  v.pending = {cloud::PendingEntry{"p1", "laptop", "123 456", cloud::Platform::Linux}};
  EXPECT_EQ(json_text(sync_status_json(v)),
            R"({"code":"ABC DEF","lastSynced":99,"pending":[{"code":"123 456","id":"p1","name":"laptop",)"
            R"("platform":"linux"}],"state":"waiting","unreadable":0})");
}

}  // namespace
}  // namespace morvel::proto
