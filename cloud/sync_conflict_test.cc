// Two computers of one account, each a real library and sync context on the
// fake: computer A changes its library while its sync requests fail, B
// changes the same things online a moment later, then A is back. Within two
// passes of each both show one outcome, no change is lost or half applied,
// the later of two changes of one thing wins, and from then on a pass sends
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cloud/data_key.h"
#include "cloud/sync_pass.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/sync_library.h"
#include "cloud/testing/test_support.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/sync_edits.h"

namespace morvel::cloud {
namespace {

using testing::canned;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using testing::SyncLibrary;
using Json = nlohmann::json;

constexpr int kPhotos = 3;

// A library with the photos 1 to 3 (by content), and what it shows of the
// things sync carries, one sorted line each; photos are named by content.
struct Library : SyncLibrary {
  Library() {
    for (int n = 1; n <= kPhotos; ++n) photo.push_back(add_photo(hash(n)));
  }
  int64_t of(int n) const { return photo.at(n - 1); }
  int64_t memory_named(const std::string& name) {
    auto id = db::collection_id_by_name(conn(), name);
    EXPECT_TRUE(id && *id) << name;
    return id && *id ? **id : 0;
  }

  std::string shows() {
    std::vector<std::string> lines;
    const std::string content = "ltrim(lower(hex(p.hash)), '0')";
    for (const auto& query : {
             "SELECT 'memory ' || c.name || ' ' || c.sort || ':' || coalesce((SELECT group_concat(n, ' ') FROM "
             "(SELECT " + content + " AS n FROM collection_photo cp JOIN photo p ON p.id = cp.photo_id "
             "WHERE cp.collection_id = c.id ORDER BY n)), '') FROM collection c",
             "SELECT 'tag ' || " + content + " || ' ' || t.name FROM photo_tag pt JOIN photo p ON p.id = pt.photo_id "
             "JOIN tag t ON t.id = pt.tag_id WHERE pt.source = 0",
             std::string("SELECT 'saved ' || name || ': ' || query FROM saved_search"),
             std::string("SELECT 'setting ' || key || ' ' || value FROM setting WHERE key LIKE 'appearance.%'")}) {
      for (auto& line : column(query)) lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  std::vector<int64_t> photo;
};

// What both libraries hold once in step, before the case's changes.
constexpr const char* kStart =
    "memory Lyon newest:1 2\n"
    "saved dogs: dogs\n"
    "setting appearance.theme dark\n"
    "tag 1 Beach\n";

struct Case {
  const char* name;
  std::function<void(Library&)> a_offline;  // while A's sync requests fail
  std::function<void(Library&)> b_online;
  std::string a_shows;
  std::string b_shows;  // empty: as A
};

void ok(Result<void> done) { EXPECT_TRUE(done) << done.error().text(); }
template <typename T>
void ok(const Result<T>& done) {
  EXPECT_TRUE(done) << done.error().text();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"rename against an order change: each keeps its change",
       [](Library& a) { ok(db::rename_collection(a.conn(), a.memory_named("Lyon"), "Lyon 2019")); },
       [](Library& b) { ok(db::set_collection_order(b.conn(), b.memory_named("Lyon"), db::CollectionSort::Oldest)); },
       "memory Lyon 2019 oldest:1 2\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"rename against a rename: the later one (B's, made after A's offline one) wins",
       [](Library& a) { ok(db::rename_collection(a.conn(), a.memory_named("Lyon"), "Lyon trip")); },
       [](Library& b) { ok(db::rename_collection(b.conn(), b.memory_named("Lyon"), "Lyon city")); },
       "memory Lyon city newest:1 2\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"delete against a rename: the deletion wins whole",
       [](Library& a) { ok(db::delete_collection(a.conn(), a.memory_named("Lyon"))); },
       [](Library& b) { ok(db::rename_collection(b.conn(), b.memory_named("Lyon"), "Lyon city")); },
       "saved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"delete against a photo added: the deletion wins whole",
       [](Library& a) { ok(db::delete_collection(a.conn(), a.memory_named("Lyon"))); },
       [](Library& b) {
         const int64_t three[] = {b.of(3)};
         ok(db::add_to_collection(b.conn(), b.memory_named("Lyon"), three, 1700000100));
       },
       "saved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"a saved search deleted against one edited: it stays deleted",
       [](Library& a) { ok(db::forget_saved_search(a.conn(), "dogs")); },
       [](Library& b) { ok(db::save_search(b.conn(), "dogs", "dogs in the snow", "{}", 1700000100)); },
       "memory Lyon newest:1 2\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"a tag added offline",
       [](Library& a) { a.tag(a.of(2), "Sunset"); },
       [](Library&) {},
       "memory Lyon newest:1 2\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\ntag 2 Sunset\n"},
      {"an untag offline against the same tag put on another photo",
       [](Library& a) { a.untag(a.of(1), "Beach"); },
       [](Library& b) { b.tag(b.of(2), "Beach"); },
       "memory Lyon newest:1 2\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 2 Beach\n"},
      {"the same tag made in two letter cases: both show the spelling made last (B's, after A's offline one)",
       [](Library& a) { a.tag(a.of(3), "Sunset"); },
       [](Library& b) { b.tag(b.of(3), "sunset"); },
       "memory Lyon newest:1 2\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\ntag 3 sunset\n"},
      {"a synced setting changed on both: the later change (B's) wins",
       [](Library& a) { a.setting("appearance.theme", "light"); },
       [](Library& b) { b.setting("appearance.theme", "system"); },
       "memory Lyon newest:1 2\nsaved dogs: dogs\nsetting appearance.theme system\ntag 1 Beach\n"},
      {"a memory of the same name made on both: the younger is numbered",
       [](Library& a) { ok(db::create_collection(a.conn(), "Holiday", 1700000200)); },
       [](Library& b) { ok(db::create_collection(b.conn(), "holiday", 1700000100)); },
       "memory Holiday (2) newest:\nmemory Lyon newest:1 2\nmemory holiday newest:\nsaved dogs: dogs\n"
       "setting appearance.theme dark\ntag 1 Beach\n"},
      {"a saved search made on both under one name in two cases: the later (B's) is kept",
       [](Library& a) { ok(db::save_search(a.conn(), "Cats", "cats", "{}", 1700000200)); },
       [](Library& b) { ok(db::save_search(b.conn(), "cats", "kittens", "{}", 1700000100)); },
       "memory Lyon newest:1 2\nsaved cats: kittens\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
      {"the same photo put in one memory on both at other times",
       [](Library& a) {
         const int64_t three[] = {a.of(3)};
         ok(db::add_to_collection(a.conn(), a.memory_named("Lyon"), three, 1700000200));
       },
       [](Library& b) {
         const int64_t three[] = {b.of(3)};
         ok(db::add_to_collection(b.conn(), b.memory_named("Lyon"), three, 1700000100));
       },
       "memory Lyon newest:1 2 3\nsaved dogs: dogs\nsetting appearance.theme dark\ntag 1 Beach\n"},
  };
  return all;
}

class SyncConflictTest : public ::testing::Test {
 protected:
  // The person's edits to `lib` are noted from now on by the test's clock
  // run `ahead_ms` ahead; the same clock for the computer made on it.
  const int64_t* edits_by_the_clock(Library& lib, int64_t ahead_ms) {
    const int64_t* ahead = &offsets_.emplace_back(ahead_ms);
    EXPECT_TRUE(db::set_edit_clock(lib.conn(), clock_.ahead(ahead)));
    return ahead;
  }
  // A computer on `lib`, whose passes read the clock its edits are noted by.
  std::unique_ptr<SyncComputer> computer(FakeCloud& fake, Library& lib, const int64_t* ahead) {
    SyncTuning tuning = testing::quick_sync_tuning();
    tuning.now_ms = clock_.ahead(ahead);
    auto made = std::make_unique<SyncComputer>(fake, kEmail, std::move(tuning), lib.path());
    EXPECT_TRUE(made->signed_in);
    {
      std::lock_guard lock(made->cloud->lock);
      made->cloud->vault_key = fake.vault_key(kEmail);
    }
    EXPECT_TRUE(acquire_data_key(*made->ctx));
    return made;
  }
  // One pass; gives the number of records it sent.
  static size_t pass(FakeCloud& fake, SyncComputer& c) {
    fake.clear_log();
    auto done = sync_pass(*c.ctx);
    EXPECT_TRUE(done) << done.error().text;
    size_t sent = 0;
    for (const auto& r : fake.requests()) {
      if (r.path == "/v1/sync/push") sent += Json::parse(r.body)["records"].size();
    }
    return sent;
  }

 private:
  testing::TestClock clock_;
  std::deque<int64_t> offsets_;  // each computer's, where its clocks read it
};

TEST_F(SyncConflictTest, ChangesMadeApartEndInOneOutcomeAndThenNothingIsSent) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeCloud fake;
    fake.add_account(kEmail);
    Library a_lib, b_lib;
    const int64_t* a_ahead = edits_by_the_clock(a_lib, 0);
    // B's changes come a second after A's offline ones, never within the
    // same millisecond, where the computers' device ids would decide.
    const int64_t* b_ahead = edits_by_the_clock(b_lib, 1000);
    a_lib.tag(a_lib.of(1), "Beach");
    a_lib.memory("Lyon", {a_lib.of(1), a_lib.of(2)});
    a_lib.save_search("dogs", "dogs");
    a_lib.setting("appearance.theme", "dark");
    auto a = computer(fake, a_lib, a_ahead);
    auto b = computer(fake, b_lib, b_ahead);
    pass(fake, *a);
    pass(fake, *b);
    ASSERT_EQ(b_lib.shows(), kStart);
    ASSERT_EQ(pass(fake, *a), 0u);

    c.a_offline(a_lib);
    for (int attempt = 0; attempt < 3; ++attempt) {
      fake.script("GET", "/v1/sync/changes", canned(503, R"({"error":"unavailable"})"));
    }
    auto offline = sync_pass(*a->ctx);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind, SyncStop::Kind::Offline);

    c.b_online(b_lib);
    pass(fake, *b);

    for (int round = 0; round < 2; ++round) {
      pass(fake, *a);
      pass(fake, *b);
    }
    const std::string b_shows = c.b_shows.empty() ? c.a_shows : c.b_shows;
    EXPECT_EQ(a_lib.shows(), c.a_shows);
    EXPECT_EQ(b_lib.shows(), b_shows);
    // In step: nothing is sent again, by either, pass after pass (a change
    // sent back only wakes the other to send its own on a later pass).
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(pass(fake, *a), 0u) << "round " << round;
      EXPECT_EQ(pass(fake, *b), 0u) << "round " << round;
    }
    EXPECT_EQ(a_lib.shows(), c.a_shows);
    EXPECT_EQ(b_lib.shows(), b_shows);
  }
}

}  // namespace
}  // namespace morvel::cloud
