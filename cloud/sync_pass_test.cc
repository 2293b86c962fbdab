// The sync pass against the fake with real libraries: pushing in batches,
// pulling page by page (and refusing a change list that does not move on),
// the shadow's bookkeeping of what is local, a new data key, records too new
// for this build, and a transaction that fails whole.
#include "cloud/sync_pass.h"

#include <gtest/gtest.h>

#include "cloud/data_key.h"
#include "cloud/records.h"
#include "cloud/sync_request.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/sync_library.h"
#include "cloud/testing/test_support.h"
#include "core/base64.h"

namespace morvel::cloud {
namespace {

using testing::canned;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using testing::SyncLibrary;
using Json = nlohmann::json;

// The message push_changes logs only when it sent at least one record.
constexpr std::string_view kSent = "sync sent what changed here";

class SyncPassTest : public ::testing::Test {
 protected:
  // Every test's computers sign in to this one account on the fake service.
  SyncPassTest() { fake.add_account(kEmail); }

  // A computer for `lib`, signed in, holding the account's data key.
  std::unique_ptr<SyncComputer> computer(SyncLibrary& lib, SyncTuning tuning = testing::quick_sync_tuning()) {
    auto made = std::make_unique<SyncComputer>(fake, kEmail, std::move(tuning), lib.path());
    EXPECT_TRUE(made->signed_in);
    {
      std::lock_guard lock(made->cloud->lock);
      made->cloud->vault_key = fake.vault_key(kEmail);
    }
    EXPECT_TRUE(acquire_data_key(*made->ctx));
    return made;
  }
  static SyncResult<std::vector<std::string>> pass(SyncComputer& c) { return sync_pass(*c.ctx); }
  static void pass_ok(SyncComputer& c) {
    auto done = pass(c);
    ASSERT_TRUE(done) << done.error().text;
  }
  // The number of records in each push since the log was cleared.
  std::vector<size_t> pushes() {
    std::vector<size_t> out;
    for (const auto& r : fake.requests()) {
      if (r.path == "/v1/sync/push") out.push_back(Json::parse(r.body)["records"].size());
    }
    return out;
  }
  // Returns the query of each change-list request, such as "since=120", in request order.
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.path == "/v1/sync/changes") out.push_back(r.query);
    }
    return out;
  }
  // A record sealed under the computer's key, as the service lists it.
  static Json sealed_out(SyncComputer& c, const std::string& id, const Record& record, int64_t seq) {
    const DataKey& key = *c.ctx->data_key;
    const std::string body = write_record(record);
    auto sealed = seal_bytes(key.key, bytes_of(record_associated_data(key.account, id, key.dek_id)), bytes_of(body));
    return {{"id", id}, {"deviceId", nullptr}, {"seq", seq}, {"dekId", key.dek_id},
            {"ciphertext", base64_encode(*sealed)}};
  }
  // A null next marks the last page, which is what ends Pull::run.
  static std::string page(const Json& records, int64_t latest, std::optional<int64_t> next) {
    return Json{{"records", records}, {"latest", latest}, {"next", next ? Json(*next) : Json(nullptr)}}.dump();
  }
  // The version parameter sets the record format, letting a test make a record newer than the
  // build reads.
  static Record saved_search_record(const std::string& name, uint32_t version = 1) {
    HybridClock clock("feedface-0000", 1700000000000);
    Record record = new_record("saved_search", Json{{"name", name}, {"query", "q"}, {"filter", "{}"},
                                                    {"saved_at", 1}}, clock, 1700000000000);
    record.v = version;
    return record;
  }

  FakeCloud fake;
};

// Checks batching at 200 a request and that records coming back equal to their shadow copies cause
// no second push.
TEST_F(SyncPassTest, AFirstPassPushesEverythingInBatchesAndASecondPushesNothing) {
  CloudLogCapture log;
  SyncLibrary lib;
  // 300 tags, 2 memories of 20 photos, 103 saved searches, 5 settings: 450 records.
  std::vector<int64_t> photos;
  for (int i = 0; i < 300; ++i) {
    photos.push_back(lib.add_photo(SyncLibrary::hash(i + 1)));
    lib.tag(photos.back(), "tag " + std::to_string(i % 7));
  }
  lib.memory("Lyon", {photos.begin(), photos.begin() + 20});
  lib.memory("Porto", {photos.begin() + 20, photos.begin() + 40});
  for (int i = 0; i < 103; ++i) lib.save_search("search " + std::to_string(i), "dogs " + std::to_string(i));
  for (const char* key : {"voice.phrases", "voice.speak", "appearance.theme", "appearance.contrast",
                          "appearance.text_scale"}) {
    lib.setting(key, "1");
  }
  auto a = computer(lib);
  fake.clear_log();
  pass_ok(*a);
  // 450 dirty records split by kPushBatch: 200, 200 and the remaining 50.
  EXPECT_EQ(pushes(), (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow WHERE dirty = 0 AND local = 1"), 450);
  auto sent = log.with_message(kSent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("records"), "450");

  // The second pass pulls its own records back: they merge into equal copies.
  const auto before = lib.shadow();
  fake.clear_log();
  pass_ok(*a);
  // The fake lists 100 records a page, so 450 records take five pages, the last with 50.
  EXPECT_EQ(pulls().size(), 5u);  // 450 records, 100 a page
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(lib.shadow(), before);
  // Still one log line: the second pass sent nothing, so push_changes wrote none.
  EXPECT_EQ(log.with_message(kSent).size(), 1u);
}

// Two scripted empty pages: the first says next 120, the second has no next and latest 300.
TEST_F(SyncPassTest, PagesArePulledFromEachNextAndTheCursorEndsAtLatest) {
  SyncLibrary lib;
  auto a = computer(lib);
  fake.script("GET", "/v1/sync/changes", canned(200, page(Json::array(), 300, 120)));
  fake.script("GET", "/v1/sync/changes", canned(200, page(Json::array(), 300, std::nullopt)));
  fake.clear_log();
  pass_ok(*a);
  EXPECT_EQ(pulls(), (std::vector<std::string>{"since=0", "since=120"}));
  // 300 is the larger of the last cursor, 120, and the last page's latest, 300.
  EXPECT_EQ(lib.text("SELECT value FROM sync_state WHERE key = 'cursor'"), "300");
}

// With the stored cursor at 5, a next of 5 and a next of 3 both fail the check that next must pass
// the cursor.
TEST_F(SyncPassTest, AChangeListThatDoesNotMoveOnFailsThePassAndKeepsTheCursor) {
  SyncLibrary lib;
  auto a = computer(lib);
  lib.save_search("dogs", "dogs");
  pass_ok(*a);
  lib.run("UPDATE sync_state SET value = '5' WHERE key = 'cursor'");
  for (int64_t next : {5, 3}) {
    SCOPED_TRACE(next);
    fake.script("GET", "/v1/sync/changes", canned(200, page(Json::array(), 9, next)));
    lib.save_search("cats " + std::to_string(next), "cats");
    EXPECT_EQ(pass(*a), stopped(SyncStop::failed("the server's change list did not move on")));
    EXPECT_EQ(lib.text("SELECT value FROM sync_state WHERE key = 'cursor'"), "5");
    // What changed here is stamped all the same, to go with the next pass.
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow WHERE dirty = 1"), next == 5 ? 1 : 2);
  }
}

// Page size 10 and most_pages 2 cap each pass at 20 records, so the 45 searches take three passes.
TEST_F(SyncPassTest, AtThePullsLimitsThePassCommitsAndAsksForAnother) {
  SyncLibrary there_lib, here_lib;
  auto there = computer(there_lib);
  for (int i = 0; i < 45; ++i) there_lib.save_search("search " + std::to_string(i), "q");
  pass_ok(*there);
  fake.set_page_size(10);
  SyncTuning tuning = testing::quick_sync_tuning();
  tuning.most_pages = 2;
  auto here = computer(here_lib, tuning);
  std::vector<int64_t> saved;
  for (int round = 0; round < 3; ++round) {
    pass_ok(*here);
    saved.push_back(here_lib.count("SELECT count(*) FROM saved_search"));
    auto asked = here->ctx->commands.try_recv();
    // Only the two passes stopped by the limits ask for SyncNow; the third reaches the last page.
    EXPECT_EQ(asked.has_value(), round < 2) << round;
    if (asked) {
      EXPECT_EQ(asked->kind, SyncCommand::SyncNow);
    }
  }
  EXPECT_EQ(saved, (std::vector<int64_t>{20, 40, 45}));
}

// Four records on one page: another key id (skipped), a tampered ciphertext of 40 bytes (fails to
// open), a 27-byte one (too short) and a good one.
TEST_F(SyncPassTest, UnreadableRecordsAreCountedButThoseOfAnotherKeySkippedSilently) {
  CloudLogCapture log;
  SyncLibrary lib;
  auto a = computer(lib);
  Json other_key = sealed_out(*a, "11111111-1111-5111-8111-111111111111", saved_search_record("x"), 1);
  other_key["dekId"] = "an-older-key";
  Json tampered = sealed_out(*a, "22222222-2222-5222-8222-222222222222", saved_search_record("y"), 2);
  tampered["ciphertext"] = base64_encode(std::vector<uint8_t>(40, 1));
  Json too_short = sealed_out(*a, "33333333-3333-5333-8333-333333333333", saved_search_record("z"), 3);
  too_short["ciphertext"] = base64_encode(std::vector<uint8_t>(27, 1));
  Json good = sealed_out(*a, record_id("saved:good"), saved_search_record("good"), 4);
  fake.script("GET", "/v1/sync/changes",
              canned(200, page(Json::array({other_key, tampered, too_short, good}), 4, std::nullopt)));
  pass_ok(*a);
  // Two, because the record under another key id is neither counted nor warned about.
  EXPECT_EQ(a->view().unreadable, 2u);
  std::vector<std::string> warned;
  for (const auto& e : log.with_message("a sync record could not be opened or read")) warned.push_back(e.field("record"));
  // The log keeps the record field as quoted JSON text, hence the quote marks in the expected
  // values.
  EXPECT_EQ(warned, (std::vector<std::string>{"\"22222222-2222-5222-8222-222222222222\"",
                                              "\"33333333-3333-5333-8333-333333333333\""}));
  EXPECT_EQ(lib.column("SELECT name FROM saved_search"), std::vector<std::string>{"good"});
}

TEST_F(SyncPassTest, RecordsTooNewForThisBuildAreHeldBackForABuildThatReadsThem) {
  SyncLibrary lib;
  auto a = computer(lib);
  // Another computer's newer build pushed a record of format 2.
  const std::string id = record_id("saved:newer");
  // The record is pushed directly under the account's key, as a newer build would have pushed it,
  // so the next pass pulls it as format 2.
  Json newer = sealed_out(*a, id, saved_search_record("newer", 2), 0);
  auto pushed = sync_authorised<PushResult>(*a->cloud, [&](HttpClient& client, const Credentials& who) {
    return push_records(client, who, a->ctx->data_key->dek_id, {{id, newer["ciphertext"].get<std::string>()}});
  });
  ASSERT_TRUE(pushed);
  lib.save_search("mine", "q");
  pass_ok(*a);
  EXPECT_EQ(a->view().unreadable, 1u);
  // The record got sequence 1, so held_back stores 0; held_back_v keeps the format this build
  // reads.
  EXPECT_EQ(lib.text("SELECT value FROM sync_state WHERE key = 'held_back'"), "0");
  EXPECT_EQ(lib.text("SELECT value FROM sync_state WHERE key = 'held_back_v'"), "1");
  // held_back_v is not below this build's format, so the cursor is not wound back and nothing is
  // counted twice.
  pass_ok(*a);  // the same build does not pull it again
  EXPECT_EQ(a->view().unreadable, 1u);
  EXPECT_EQ(lib.column("SELECT name FROM saved_search"), std::vector<std::string>{"mine"});

  // A build that reads format 2 pulls from where the record was held back.
  SyncTuning newer_build = testing::quick_sync_tuning();
  newer_build.newest_record_version = 2;
  a->restart(newer_build);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  fake.clear_log();
  pass_ok(*a);
  // The newer build reads format 2, above the stored held_back_v of 1, so the pull starts at the
  // held-back 0.
  EXPECT_EQ(pulls(), std::vector<std::string>{"since=0"});
  EXPECT_EQ(lib.column("SELECT name FROM saved_search ORDER BY name"), (std::vector<std::string>{"mine", "newer"}));
  // Once the released records are merged, both held-back keys are gone from the state.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_state WHERE key IN ('held_back', 'held_back_v')"), 0);
}

// A record sealed under one record id whose fields name another memory:
// applied, it would rename or delete that memory. Whether it arrives now or
// an older build kept it in the shadow, it is applied to nothing.
TEST_F(SyncPassTest, ARecordNamingAnotherThingThanItsIdIsNotApplied) {
  SyncLibrary lib;
  lib.memory("Lyon", {});
  auto a = computer(lib);
  pass_ok(*a);
  const std::string lyon = lib.text("SELECT sync_id FROM collection");
  // The record's stamp lies after the pass's clock, so only the id check can keep it from winning
  // over Lyon.
  HybridClock clock("feedface-0000", 4102444800000);  // stamped well after the pass's
  const Record stolen = new_record("memory", Json{{"memory", lyon}, {"name", "Stolen"}}, clock, 4102444800000);
  const std::string elsewhere = record_id("memory:another-memory");

  const struct {
    const char* name;
    std::function<void()> bring;
    uint64_t unreadable;
  } cases[] = {
      {"arriving from the service",
       [&] {
         Json out = sealed_out(*a, elsewhere, stolen, 0);
         auto pushed = sync_authorised<PushResult>(*a->cloud, [&](HttpClient& client, const Credentials& who) {
           return push_records(client, who, a->ctx->data_key->dek_id,
                               {{elsewhere, out["ciphertext"].get<std::string>()}});
         });
         ASSERT_TRUE(pushed);
       },
       1},
      {"kept in the shadow, waiting to be applied",
       [&] { ASSERT_TRUE(db::put_sync_shadow(lib.conn(), elsewhere, write_record(stolen), false, false)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = a->view().unreadable;
    c.bring();
    pass_ok(*a);
    pass_ok(*a);
    EXPECT_EQ(a->view().unreadable - before, c.unreadable);
    EXPECT_EQ(lib.column("SELECT name FROM collection"), std::vector<std::string>{"Lyon"});
  }
}

// Checks that a push refused for another key id drops the key, and that the next pass rebuilds the
// tables under the new key.
TEST_F(SyncPassTest, ANewDataKeyPullsFromTheStartAndSendsEveryRecordAgainAsItWas) {
  SyncLibrary lib, other_lib;
  auto a = computer(lib);
  lib.save_search("dogs", "dogs");
  lib.setting("appearance.theme", "dark");
  pass_ok(*a);
  // Another computer starts over under a new key while A holds the old one.
  auto b = computer(other_lib);
  ASSERT_TRUE(start_under_new_key(*b->ctx, b->ctx->data_key->account, b->ctx->data_key->dek_id));
  lib.save_search("cats", "cats");
  fake.clear_log();
  // B has moved the account to a new key, so A's push is refused and A drops its key.
  EXPECT_EQ(pass(*a), stopped(SyncStop::failed("the account's data key changed; the next pass picks it up")));
  EXPECT_FALSE(a->ctx->data_key);
  // Only the "cats" search is still dirty; "dogs" and the theme were cleared by the first pass.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow WHERE dirty = 1"), 1);

  // The next pass, under the key it finds (the vault copy), pulls from the
  // start and sends every record again with the stamps it had, so what
  // another computer changed later still wins over it.
  const std::string bodies = lib.text("SELECT group_concat(body, '|') FROM (SELECT body FROM sync_shadow ORDER BY id)");
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  EXPECT_EQ(a->ctx->data_key->dek_id, b->ctx->data_key->dek_id);
  fake.clear_log();
  pass_ok(*a);
  // The key id in the state differs from the acquired one, so prepare_tables resets the tables and
  // the pull starts at 0.
  EXPECT_EQ(pulls(), std::vector<std::string>{"since=0"});
  // One push of 3: the two first-pass records and "cats", with the same bodies as before, as the
  // equal group_concat below shows.
  EXPECT_EQ(pushes(), std::vector<size_t>{3});
  EXPECT_EQ(lib.text("SELECT value FROM sync_state WHERE key = 'dek_id'"), a->ctx->data_key->dek_id);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow WHERE dirty = 0"), 3);
  EXPECT_EQ(lib.text("SELECT group_concat(body, '|') FROM (SELECT body FROM sync_shadow ORDER BY id)"), bodies);
}

TEST_F(SyncPassTest, ACursorThatIsNotANumberReadsAsZero) {
  SyncLibrary lib;
  auto a = computer(lib);
  pass_ok(*a);
  for (const auto& [stored, since] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "since=0"}, {"12x", "since=0"}, {"+120", "since=120"}, {"", "since=0"}}) {
    lib.run("UPDATE sync_state SET value = '" + stored + "' WHERE key = 'cursor'");
    fake.clear_log();
    pass_ok(*a);
    EXPECT_EQ(pulls().at(0), since) << stored;
  }
}

// The removal goes out once as a deletion under the tag's id; tagging again with "beach" revives
// that same record id.
TEST_F(SyncPassTest, ARemovedTagIsPushedOnceAsDeletedAndPuttingItBackRevivesIt) {
  SyncLibrary lib;
  const int64_t photo = lib.add_photo(SyncLibrary::hash(1));
  lib.tag(photo, "Beach");
  auto a = computer(lib);
  pass_ok(*a);
  const auto tag_row = [&] {
    for (const auto& row : lib.shadow()) {
      if (read_record(row.body)->kind == "tag") return row;
    }
    return db::ShadowRow{};
  };
  const std::string id = tag_row().id;
  const std::vector<std::pair<std::function<void()>, bool>> steps = {
      {[&] { lib.untag(photo, "Beach"); }, true},
      {[&] { lib.tag(photo, "beach"); }, false},
  };
  for (const auto& [change, deleted] : steps) {
    change();
    fake.clear_log();
    pass_ok(*a);
    EXPECT_EQ(pushes(), std::vector<size_t>{1});
    db::ShadowRow row = tag_row();
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(is_deleted(*read_record(row.body)), deleted);
    EXPECT_FALSE(row.dirty);
    fake.clear_log();
    pass_ok(*a);
    // Each step's second pass pushes nothing, because the first cleared the record's dirty mark.
    EXPECT_TRUE(pushes().empty());
  }
}

// A tag for a photo not in this library stays in the shadow with local 0 and is not pushed back.
TEST_F(SyncPassTest, ATagForAPhotoNotHereWaitsForThePhotoAndIsNeverPushedBack) {
  SyncLibrary there_lib, here_lib;
  const std::string hash = SyncLibrary::hash(7);
  auto there = computer(there_lib);
  there_lib.tag(there_lib.add_photo(hash), "Harbour");
  pass_ok(*there);

  auto here = computer(here_lib);
  fake.clear_log();
  pass_ok(*here);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(here_lib.count("SELECT count(*) FROM sync_shadow WHERE local = 0 AND dirty = 0"), 1);

  const int64_t photo = here_lib.add_photo(hash);  // indexed later
  fake.clear_log();
  pass_ok(*here);
  EXPECT_EQ(here_lib.tags_of(photo), std::vector<std::string>{"Harbour"});
  // Once the photo is indexed the tag is applied and the row becomes local, still not dirty, so
  // nothing is pushed.
  EXPECT_EQ(here_lib.count("SELECT count(*) FROM sync_shadow WHERE local = 1 AND dirty = 0"), 1);
  EXPECT_TRUE(pushes().empty());
}

// Removing the photo from the index makes the tag non-local here without pushing a deletion to
// other computers.
TEST_F(SyncPassTest, APhotoThatLeavesTheLibraryOnlyLosesItsTagsHere) {
  SyncLibrary lib;
  const int64_t photo = lib.add_photo(SyncLibrary::hash(3));
  lib.tag(photo, "Snow");
  auto a = computer(lib);
  pass_ok(*a);
  lib.run("DELETE FROM photo WHERE id = " + std::to_string(photo));
  fake.clear_log();
  pass_ok(*a);
  EXPECT_TRUE(pushes().empty());
  auto rows = lib.shadow();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].local);
  EXPECT_FALSE(is_deleted(*read_record(rows[0].body)));
}

TEST_F(SyncPassTest, AFailureInsideTheTransactionLeavesEverythingAsItWas) {
  SyncLibrary lib;
  lib.memory("Lyon", {});
  lib.save_search("dogs", "dogs");
  auto a = computer(lib);
  // The trigger makes the shadow write inside the merge's transaction fail, so the whole merge
  // rolls back.
  lib.run("CREATE TRIGGER refuse BEFORE INSERT ON sync_shadow BEGIN SELECT RAISE(ABORT, 'no shadow today'); END");
  auto failed = pass(*a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncStop::failed("no shadow today"));
  // Nothing of the merge remains: no memory got a sync id, no shadow row or cursor was stored, and
  // nothing was pushed.
  EXPECT_EQ(lib.count("SELECT count(*) FROM collection WHERE sync_id IS NOT NULL"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_state WHERE key = 'cursor'"), 0);
  EXPECT_TRUE(pushes().empty());
  lib.run("DROP TRIGGER refuse");
  pass_ok(*a);
  // Without the trigger the pass succeeds, leaving two shadow rows, one for the memory and one for
  // the search.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sync_shadow"), 2);
}

}  // namespace
}  // namespace morvel::cloud
