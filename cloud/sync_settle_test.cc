// Two to four computers, each a real library and sync context on the fake,
// on one account (two in a few stories), in stories where a change could be
// lost, undone or shown differently for good: a push that replaces another
// computer's change on the service, a computer that joins with values of its
// own, a new data key, a setting that arrives in a pass whose push fails,
// photos placed apart in one memory, a numbered name at the length limit,
// unreadable records met twice, a record one computer cannot write (then
// deleted elsewhere, or met as it joins), an account deleted and made afresh
// (with edits not yet sent, or after a removal), a photo away while its tag
// is taken off elsewhere, one tag in two spellings, an edit made in a round
// that could not pull, signed out, just before the computer slept or on
// another account, against a later one made elsewhere, edits made around a
// visit to another account, what one account's computers changed meeting a
// computer that visits it, removals made signed out against another
// account's things of the same names, an edit made before another computer
// took the thing to another account. Each row plays its story, lets the
// computers settle, compares what each one shows, and then asks for a round
// in which no pass sends anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/authorised.h"
#include "cloud/data_key.h"
#include "cloud/paths.h"
#include "cloud/records.h"
#include "cloud/session.h"
#include "cloud/sync_pass.h"
#include "cloud/sync_worker.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/sync_library.h"
#include "cloud/testing/test_support.h"
#include "core/base64.h"
#include "db/collections.h"
#include "db/history.h"
#include "db/photo_hold.h"
#include "db/sync_edits.h"

namespace morvel::cloud {
// Its own namespace: the test files of one target are compiled as one unit.
namespace settle_test {
namespace {

using testing::canned;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using testing::SyncLibrary;
using Json = nlohmann::json;

constexpr int kPhotos = 4;

// What a library shows: its lines sorted, one a line.
std::string shown(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void ok(const Result<void>& done) { EXPECT_TRUE(done) << done.error().text(); }
template <typename T>
void ok(const Result<T>& done) {
  EXPECT_TRUE(done) << done.error().text();
}

// A library with the photos 1 to 4 (by content), indexed in the given order
// so that two libraries can number them apart.
struct Library : SyncLibrary {
  explicit Library(const std::vector<int>& order) {
    photo.resize(kPhotos);
    for (int n : order) {
      photo.at(n - 1) = add_photo(hash(n));
      run("UPDATE photo SET captured_at = " + std::to_string(1600000000 + n) + " WHERE id = " +
          std::to_string(photo.at(n - 1)));
    }
  }
  int64_t of(int n) const { return photo.at(n - 1); }
  int64_t memory_named(const std::string& name) {
    auto id = db::collection_id_by_name(conn(), name);
    EXPECT_TRUE(id && *id) << name;
    return id && *id ? **id : 0;
  }
  void add_to(const std::string& memory, int n) {
    const int64_t one[] = {of(n)};
    ok(db::add_to_collection(conn(), memory_named(memory), one, 1700000100));
  }

  // One sorted line per memory (its photos in the memory's order), tag,
  // saved search and synced setting; photos are named by their content.
  std::string shows() {
    std::vector<std::string> lines;
    auto memories = db::list_collections(conn());
    ok(memories);
    for (const auto& memory : memories ? *memories : std::vector<db::CollectionSummary>{}) {
      auto stored = db::collection_sort(conn(), memory.id);
      const db::CollectionSort sort = stored && *stored ? **stored : db::CollectionSort::Newest;
      auto order = db::collection_order_ids(conn(), memory.id, sort);
      std::string line = "memory " + memory.name + " " + std::string(db::collection_sort_word(sort)) + ":";
      for (int64_t id : order ? *order : std::vector<int64_t>{}) {
        line += " " + std::to_string(std::find(photo.begin(), photo.end(), id) - photo.begin() + 1);
      }
      lines.push_back(line);
    }
    const std::string content = "ltrim(lower(hex(p.hash)), '0')";
    for (const std::string& query : {
             "SELECT 'tag ' || " + content + " || ' ' || t.name FROM photo_tag pt JOIN photo p ON "
             "p.id = pt.photo_id JOIN tag t ON t.id = pt.tag_id WHERE pt.source = 0",
             std::string("SELECT 'saved ' || name || ': ' || query FROM saved_search"),
             std::string("SELECT 'setting ' || key || ' ' || value FROM setting WHERE key LIKE 'appearance.%' "
                         "OR key LIKE 'voice.%'")}) {
      for (auto& line : column(query)) lines.push_back(std::move(line));
    }
    return shown(std::move(lines));
  }

  std::vector<int64_t> photo;
};

// One computer: its library, its sync context, and the keys its settings
// callback was handed.
struct Computer {
  explicit Computer(const std::vector<int>& order) : lib(order) {}
  Library lib;
  std::unique_ptr<SyncComputer> sync;
  std::vector<std::string> settings_arrived;
  // Run once inside the next pass, after its pull and before its merge.
  std::function<void()> after_pull;
  // How far this computer's clock runs ahead of the test's.
  int64_t clock_ahead_ms = 0;
  // What it syncs with, as made at the start, to start afresh with.
  SyncTuning tuning;

  SyncContext& ctx() { return *sync->ctx; }
};

struct Options {
  std::vector<int> photo_order = {1, 2, 3, 4};
  size_t most_pages = 50;
  std::string email = kEmail;  // the account it signs in to
};

class World {
 public:
  World() { fake.add_account(kEmail); }

  Computer& add(Options options = {}) {
    auto made = std::make_unique<Computer>(options.photo_order);
    Computer* c = made.get();
    SyncTuning tuning = testing::quick_sync_tuning();
    tuning.most_pages = options.most_pages;
    // The pass reads the clock once, between its pull and its merge.
    tuning.now_ms = [c, read = clock.ahead(&c->clock_ahead_ms)] {
      if (auto run = std::exchange(c->after_pull, {})) run();
      return read();
    };
    c->tuning = tuning;
    SyncCallbacks callbacks;
    callbacks.settings = [c](const std::vector<std::string>& keys) {
      c->settings_arrived.insert(c->settings_arrived.end(), keys.begin(), keys.end());
    };
    // The person's edits are noted by the same clock.
    EXPECT_TRUE(db::set_edit_clock(c->lib.conn(), clock.ahead(&c->clock_ahead_ms)));
    c->sync = std::make_unique<SyncComputer>(fake, options.email, std::move(tuning), c->lib.path(), callbacks);
    EXPECT_TRUE(c->sync->signed_in);
    hand_vault_key(*c, options.email);
    EXPECT_TRUE(acquire_data_key(c->ctx()));
    computers.push_back(std::move(made));
    return *c;
  }
  void hand_vault_key(Computer& c, const std::string& email) {
    std::lock_guard lock(c.sync->cloud->lock);
    c.sync->cloud->vault_key = fake.vault_key(email);
  }

  // The records this computer sent since the request `from` of the log.
  size_t sent_by(Computer& c, size_t from) {
    const std::string device = c.sync->device_id();
    auto logged = fake.requests();
    size_t sent = 0;
    for (size_t i = from; i < logged.size(); ++i) {
      if (logged[i].path == "/v1/sync/push" && logged[i].header("x-morvel-device") == device) {
        sent += Json::parse(logged[i].body)["records"].size();
      }
    }
    return sent;
  }
  // One pass that must end well; the records it sent.
  size_t pass(Computer& c) {
    if (!c.ctx().data_key) {
      ADD_FAILURE() << "a computer without the data key cannot sync";
      return 0;
    }
    const size_t from = fake.requests().size();
    auto done = sync_pass(c.ctx());
    EXPECT_TRUE(done) << done.error().text;
    while (c.ctx().commands.try_recv()) more = true;  // the pass stopped at its limits
    return sent_by(c, from);
  }
  // Rounds of one pass each until a round sends nothing and no pass stopped
  // at its limits (ten at most: a pair that sends for ever never settles).
  void settle() {
    for (int round = 0; round < 10; ++round) {
      size_t sent = 0;
      more = false;
      for (auto& c : computers) sent += pass(*c);
      if (sent == 0 && !more) return;
    }
  }

  // Before the computers, which read it until they end.
  testing::TestClock clock;
  FakeCloud fake;
  std::vector<std::unique_ptr<Computer>> computers;
  bool more = false;
};

// A and B in step on a memory "Lyon" of photos 1 and 2, a saved search and
// the dark theme, made on A.
struct Two {
  Computer& a;
  Computer& b;
};
Two two_in_step(World& w, Options a_options = {}, Options b_options = {}) {
  Computer& a = w.add(a_options);
  a.lib.memory("Lyon", {a.lib.of(1), a.lib.of(2)});
  a.lib.save_search("dogs", "dogs");
  a.lib.setting("appearance.theme", "dark");
  Computer& b = w.add(b_options);
  w.settle();
  EXPECT_EQ(b.lib.shows(), a.lib.shows());
  return {a, b};
}

// The two in step, where A pulls one page of two records a pass, and four
// saved searches made on B: A stops short of what B sends after them.
Two a_pulls_two_at_a_time(World& w) {
  w.fake.set_page_size(2);
  Two two = two_in_step(w, {.most_pages = 1});
  for (int i = 1; i <= 4; ++i) two.b.lib.save_search("search " + std::to_string(i), "q");
  w.pass(two.b);
  return two;
}
std::string with_four_searches(const std::string& memory, const std::string& theme) {
  return shown({memory, "saved dogs: dogs", "saved search 1: q", "saved search 2: q", "saved search 3: q",
                "saved search 4: q", "setting appearance.theme " + theme});
}

// The two in step, after a tag A put on photo 1 reached B and A took it off
// again: the removal is on the service under the account's present key.
Two beach_removed_on_a(World& w) {
  Two two = two_in_step(w);
  two.a.lib.tag(two.a.lib.of(1), "Beach");
  w.settle();
  two.a.lib.untag(two.a.lib.of(1), "Beach");
  w.pass(two.a);
  return two;
}

// What the two show once in step with Lyon (photos 2 1 newest first), the
// saved search "dogs" with its query, and the theme.
std::string lyon(const std::string& memory, const std::string& query, const std::string& theme,
                 std::vector<std::string> more = {}) {
  more.push_back("memory " + memory);
  more.push_back("saved dogs: " + query);
  more.push_back("setting appearance.theme " + theme);
  return shown(std::move(more));
}

// A with two saved searches and then the dark theme, the last change the
// account lists; C, with its own light theme, joins it pulling one record a
// pass.
Two joins_one_record_a_pass(World& w) {
  w.fake.set_page_size(1);
  Computer& a = w.add();
  a.lib.save_search("a", "a");
  a.lib.save_search("b", "b");
  w.pass(a);
  a.lib.setting("appearance.theme", "dark");
  w.pass(a);
  Computer& c = w.add({.most_pages = 1});
  c.lib.setting("appearance.theme", "light");
  return {a, c};
}

// Sends, as `c`, a record that no computer can open.
void push_unreadable(Computer& c) {
  const std::string id = record_id("saved:garbled");
  auto pushed = sync_authorised<PushResult>(*c.sync->cloud, [&](HttpClient& client, const Credentials& who) {
    return push_records(client, who, c.ctx().data_key->dek_id, {{id, base64_encode(std::vector<uint8_t>(40, 7))}});
  });
  ASSERT_TRUE(pushed);
}

// The computer's saved search "dogs" and its shadow copy take `query`,
// stamped past the ceiling, where no stamp orders it.
void unordered_query(Computer& c, const std::string& query) {
  c.lib.run("UPDATE saved_search SET query = '" + query + "' WHERE name = 'dogs'");
  const std::string id = record_id("saved:dogs");
  for (const auto& row : c.lib.shadow()) {
    if (row.id != id) continue;
    Record record = *read_record(row.body);
    record.f["query"] = query;
    record.t["query"] = std::to_string(kStampCeilingMillis) + ":0:" + c.sync->device_id().substr(0, 8);
    ASSERT_TRUE(db::put_sync_shadow(c.lib.conn(), id, write_record(record), true, true));
  }
}

// A start over the service takes, though its answer never comes back.
testing::CannedAnswer lost_answer() {
  testing::CannedAnswer lost;
  lost.served = true;
  lost.drop = true;
  return lost;
}
std::optional<std::string> held_key_id(Computer& c) {
  if (!c.ctx().data_key) return std::nullopt;
  return c.ctx().data_key->dek_id;
}

// Deletes the account `c` is signed in to, as its person would.
void delete_account_on(World& w, Computer& c) {
  auto client = new_http_client(w.fake.base_url(), "0.0.1", w.fake.client_options());
  ASSERT_TRUE(client);
  auto deleted = authorised_value(*c.sync->cloud, *client, c.sync->device_id(), Method::Delete,
                                  client->url(paths::kAccount));
  ASSERT_TRUE(deleted);
}

// `c` signs in to `email` and takes its data key (the first to come starts
// it).
void sign_in_afresh(World& w, Computer& c, const std::string& email) {
  ASSERT_TRUE(testing::sign_in_directly(w.fake, *c.sync->cloud, email));
  w.hand_vault_key(c, email);
  c.ctx().data_key.reset();
  EXPECT_TRUE(acquire_data_key(c.ctx()));
  EXPECT_EQ(c.ctx().data_key->account, account_id(*c.sync->cloud));
}

// A and C in step on the memory "Memo" and the tag "Keep"; then C, offline,
// takes "Keep" off, renames the memory and adds the tag "C new", and A
// deletes the account; both sign in to it made afresh, A first when
// `a_first`. With `unsent`, C's pass took the edits in but could not send
// them, and both computers were signed out as the deletion does, so each
// signs in afresh under a device id of its own.
std::vector<std::string> edits_made_offline_outlive_the_account(World& w, bool a_first, bool unsent = false) {
  Computer& a = w.add();
  a.lib.memory("Memo", {a.lib.of(1)});
  a.lib.tag(a.lib.of(1), "Keep");
  a.lib.save_search("dogs", "dogs");
  Computer& c = w.add();
  w.settle();
  EXPECT_EQ(c.lib.shows(), a.lib.shows());
  c.lib.untag(c.lib.of(1), "Keep");
  ok(db::rename_collection(c.lib.conn(), c.lib.memory_named("Memo"), "Memo by C"));
  c.lib.tag(c.lib.of(2), "C new");
  if (unsent) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      w.fake.script("POST", "/v1/sync/push", canned(503, R"({"error":"unavailable"})"));
    }
    EXPECT_FALSE(sync_pass(c.ctx()));
  }
  delete_account_on(w, a);
  const std::string c_device = c.sync->device_id();
  if (unsent) {
    for (Computer* signed_out : {&a, &c}) forget_cloud_secrets(*signed_out->sync->cloud);
  }
  // Made afresh by signing in with the same e-mail: an account under an id
  // of its own, as a service need not keep the old one's.
  const std::string deleted = account_id(*a.sync->cloud).value_or("");
  w.fake.add_account(kEmail);
  for (Computer* first : {a_first ? &a : &c, a_first ? &c : &a}) {
    sign_in_afresh(w, *first, kEmail);
    EXPECT_NE(account_id(*first->sync->cloud), deleted);
    w.pass(*first);
  }
  EXPECT_EQ(c.sync->device_id() != c_device, unsent);
  const std::string all = shown({"memory Memo by C newest: 1", "saved dogs: dogs", "tag 2 C new"});
  return {all, all};
}

// A round of `c`'s while the service answers it 503 to everything: it ends
// before it could pull.
void offline_round(World& w, Computer& c) {
  w.fake.set_unreachable(c.sync->device_id(), true);
  EXPECT_FALSE(sync_round(c.ctx()));
  w.fake.set_unreachable(c.sync->device_id(), false);
}

// The service answers `c`'s next three calls to `path` 503, as many as a
// pass tries.
void refuse_calls(World& w, Computer& c, const std::string& method, const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refusal = canned(503, R"({"error":"unavailable"})");
    refusal.device = c.sync->device_id();
    w.fake.script(method, path, std::move(refusal));
  }
}

// A pass of `c`'s whose pull the service answers 503.
void pull_refused(World& w, Computer& c) {
  refuse_calls(w, c, "GET", "/v1/sync/changes");
  EXPECT_FALSE(sync_pass(c.ctx()));
}

// Later than the others by `ahead_ms`, `c` takes "Private" off photo 2 and
// puts it back, each in a pass of its own.
void untag_and_tag_again_later(World& w, Computer& c, int64_t ahead_ms) {
  c.clock_ahead_ms = ahead_ms;
  c.lib.untag(c.lib.of(2), "Private");
  w.pass(c);
  c.lib.tag(c.lib.of(2), "Private");
  w.pass(c);
}

// B renames Lyon and takes "Private" off photo 2 in a round of its that
// the service answers 503 at `path` (the computers waiting to be paired, or
// its push); later A renames Lyon, and later still C takes "Private" off and
// puts it back.
std::vector<std::string> three_edit_while_one_is_refused(World& w, const std::string& method,
                                                         const std::string& path) {
  auto [a, b] = two_in_step(w);
  a.lib.tag(a.lib.of(2), "Private");
  Computer& c = w.add();
  w.settle();
  ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "B refused name"));
  b.lib.untag(b.lib.of(2), "Private");
  refuse_calls(w, b, method, path);
  EXPECT_FALSE(sync_round(b.ctx()));
  a.clock_ahead_ms = 15'000;
  ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "A later name"));
  w.pass(a);
  untag_and_tag_again_later(w, c, 30'000);
  const std::string all = lyon("A later name newest: 2 1", "dogs", "dark", {"tag 2 Private"});
  return {all, all, all};
}

// `c` signs out, as its person would: the account's secrets go, and sync
// holds no key of it any more.
void sign_out(Computer& c) {
  forget_cloud_secrets(*c.sync->cloud);
  c.ctx().data_key.reset();
  c.ctx().last_key.reset();
}

// `b` renames "Lyon" here, a round it set off ending before its pull; then
// `a`, 15 s later by its clock, renames it again.
void renamed_offline_then_later_elsewhere(World& w, Computer& a, Computer& b) {
  ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "B offline name"));
  offline_round(w, b);
  a.clock_ahead_ms = 15'000;
  ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "A later name"));
  w.pass(a);
}

// When B's edits are made, against A and B in step on Lyon and the tag
// "Private" on photo 2 under the account X.
enum class Made { SignedOut, OfflineNeverSent, OnTheOtherAccount, OnTheOtherAccountSignedInAgain };

// B leaves X for the account Y, where it syncs, and comes back; between, it
// renames Lyon and takes "Private" off photo 2. A stays on X throughout.
std::vector<std::string> edits_across_a_visit(World& w, Made made) {
  const std::string other = "yan@example.com";
  w.fake.add_account(other);
  auto [a, b] = two_in_step(w);
  a.lib.tag(a.lib.of(2), "Private");
  w.settle();
  auto edit = [&b = b] {
    ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "Lyon by B"));
    b.lib.untag(b.lib.of(2), "Private");
  };
  if (made == Made::OfflineNeverSent) {
    edit();
    offline_round(w, b);
  }
  sign_out(b);
  if (made == Made::SignedOut) edit();
  sign_in_afresh(w, b, other);
  w.pass(b);
  if (made == Made::OnTheOtherAccount || made == Made::OnTheOtherAccountSignedInAgain) {
    edit();
    w.pass(b);
  }
  if (made == Made::OnTheOtherAccountSignedInAgain) {
    // Under a device id of its own: the edits' stamps are still this
    // computer's.
    sign_out(b);
    sign_in_afresh(w, b, other);
    w.pass(b);
  }
  sign_out(b);
  sign_in_afresh(w, b, kEmail);
  const std::string all = lyon("Lyon by B newest: 2 1", "dogs", "dark");
  return {all, all};
}

// A and B in step on Lyon and the tag "Private" on photo 2 under the
// account X; B signs in to the account Y and syncs there, and so does Y's
// own computer D, which takes what B brought.
constexpr const char* kOther = "yan@example.com";
struct Visit {
  Computer& a;
  Computer& b;
  Computer& d;
};
Visit b_visits_the_other_account(World& w) {
  w.fake.add_account(kOther);
  auto [a, b] = two_in_step(w);
  a.lib.tag(a.lib.of(2), "Private");
  w.settle();
  sign_out(b);
  sign_in_afresh(w, b, kOther);
  w.pass(b);
  Computer& d = w.add({.email = kOther});
  w.pass(d);
  return {a, b, d};
}

// B visits the account Y, where Y's own computer D renames the memory B
// brought, forgets its saved search and turns the theme light, and B takes
// all three in and takes "Private" off photo 2 itself; meanwhile A tags
// photo 1 on X. Then B comes back to X, by way of a third account Z when
// `third`.
std::vector<std::string> changed_by_the_other_account(World& w, bool third) {
  const std::string more = "zoe@example.com";
  w.fake.add_account(more);
  auto [a, b, d] = b_visits_the_other_account(w);
  ok(db::rename_collection(d.lib.conn(), d.lib.memory_named("Lyon"), "Lyon by D"));
  ok(db::forget_saved_search(d.lib.conn(), "dogs"));
  d.lib.setting("appearance.theme", "light");
  w.pass(d);
  w.pass(b);
  b.lib.untag(b.lib.of(2), "Private");
  w.pass(b);
  a.lib.tag(a.lib.of(1), "Keep");
  w.pass(a);
  if (third) {
    sign_out(b);
    sign_in_afresh(w, b, more);
    w.pass(b);
  }
  sign_out(b);
  sign_in_afresh(w, b, kEmail);
  const std::string on_x = lyon("Lyon newest: 2 1", "dogs", "dark", {"tag 1 Keep"});
  const std::string on_y = shown({"memory Lyon by D newest: 2 1", "setting appearance.theme light"});
  return {on_x, on_x, on_y};
}

// Each computer makes a memory of `name` before any of them joins, one
// second apart in `created` order (0 the oldest); the first two settle
// before the third joins.
std::vector<std::string> same_name_made_apart(World& w, const std::string& name, std::vector<int> created,
                                              std::vector<std::string> shows) {
  for (size_t i = 0; i < created.size(); ++i) {
    Computer& c = w.add();
    ok(db::create_collection(c.lib.conn(), name, 1700000100 + created[i]));
    if (i + 1 == 2) w.settle();
  }
  std::vector<std::string> lines;
  for (const auto& memory : shows) lines.push_back("memory " + memory + " newest:");
  return std::vector<std::string>(created.size(), shown(lines));
}

// Where B is when it renames Lyon and takes "Private" off photo 2.
enum class Away {
  SignedOut,
  Asleep,  // no round of its runs until after the later edits
  OnTheOtherAccount,
  OnAThirdAccount,  // visited after the other account
  OfflineThenOnTheOtherAccount,  // edits that a round could not send before the visit
};

// A and B in step on Lyon and the tag "Private" on photo 2 under the account
// X; B, away from X as `away` says, renames Lyon and takes "Private" off
// photo 2; then A, 15 s later by its clock, renames Lyon too and takes
// "Private" off and puts it back; then B is back on X.
std::vector<std::string> later_edits_at_home_win(World& w, Away away) {
  const std::string third = "zoe@example.com";
  w.fake.add_account(kOther);
  w.fake.add_account(third);
  auto [a, b] = two_in_step(w);
  a.lib.tag(a.lib.of(2), "Private");
  w.settle();
  auto edit = [&b = b] {
    ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "Lyon by B"));
    b.lib.untag(b.lib.of(2), "Private");
  };
  auto visit = [&w, &b = b](const std::string& email) {
    sign_out(b);
    sign_in_afresh(w, b, email);
    w.pass(b);
  };
  switch (away) {
    case Away::SignedOut: sign_out(b); edit(); break;
    case Away::Asleep: edit(); break;
    case Away::OnTheOtherAccount: visit(kOther); edit(); w.pass(b); sign_out(b); break;
    case Away::OnAThirdAccount: visit(kOther); visit(third); edit(); w.pass(b); sign_out(b); break;
    case Away::OfflineThenOnTheOtherAccount: edit(); offline_round(w, b); visit(kOther); sign_out(b); break;
  }
  a.clock_ahead_ms = 15'000;
  ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "A later name"));
  w.pass(a);
  untag_and_tag_again_later(w, a, 15'000);
  if (away != Away::Asleep) sign_in_afresh(w, b, kEmail);
  const std::string all = lyon("A later name newest: 2 1", "dogs", "dark", {"tag 2 Private"});
  return {all, all};
}

// A and B in step on Lyon; B signs out, and A forgets Lyon, syncs, deletes
// the account and signs in to it made afresh (the same e-mail); B signs in
// to it too, before A when `b_first`.
std::vector<std::string> removed_before_the_account_was_made_afresh(World& w, bool b_first) {
  auto [a, b] = two_in_step(w);
  sign_out(b);
  ok(db::delete_collection(a.lib.conn(), a.lib.memory_named("Lyon")));
  w.pass(a);
  delete_account_on(w, a);
  w.fake.add_account(kEmail);
  for (Computer* next : {b_first ? &b : &a, b_first ? &a : &b}) {
    sign_in_afresh(w, *next, kEmail);
    w.pass(*next);
  }
  const std::string all = shown({"saved dogs: dogs", "setting appearance.theme dark"});
  return {all, all};
}

// On X: the saved search "Hidden", "Private" on photos 2 and 3, the memory
// "Secret trip"; the account Y's own computer C has a saved search "Hidden"
// of its own and "Private" on photo 2. Signed out, B takes all four away,
// then visits Y, and comes back to X; then visits Y again. With
// `a_went_first`, A took everything to Y before B's removals, and comes back
// to X before B's second visit.
std::vector<std::string> removals_made_signed_out_around_a_visit(World& w, bool a_went_first = false) {
  w.fake.add_account(kOther);
  auto [a, b] = two_in_step(w);
  a.lib.save_search("Hidden", "q-secret");
  a.lib.tag(a.lib.of(2), "Private");
  a.lib.tag(a.lib.of(3), "Private");
  a.lib.memory("Secret trip", {a.lib.of(3), a.lib.of(4)});
  w.settle();
  Computer& c = w.add({.email = kOther});
  c.lib.save_search("Hidden", "y-query");
  c.lib.tag(c.lib.of(2), "Private");
  w.pass(c);
  if (a_went_first) {
    sign_out(a);
    sign_in_afresh(w, a, kOther);
    w.pass(a);
  }
  sign_out(b);
  b.lib.untag(b.lib.of(2), "Private");
  b.lib.untag(b.lib.of(3), "Private");
  ok(db::delete_collection(b.lib.conn(), b.lib.memory_named("Secret trip")));
  ok(db::forget_saved_search(b.lib.conn(), "Hidden"));
  sign_in_afresh(w, b, kOther);
  w.pass(b);
  w.pass(c);
  sign_out(b);
  sign_in_afresh(w, b, kEmail);
  w.settle();
  const std::string on_x = lyon("Lyon newest: 2 1", "dogs", "dark");
  EXPECT_EQ(b.lib.shows(), on_x) << "B back on X";
  if (a_went_first) {
    sign_out(a);
    sign_in_afresh(w, a, kEmail);
  }
  sign_out(b);
  sign_in_afresh(w, b, kOther);
  std::vector<std::string> ys = {"saved Hidden: y-query", "tag 2 Private"};
  // What A took there stays there.
  if (a_went_first) ys.insert(ys.end(), {"memory Secret trip newest: 4 3", "tag 3 Private"});
  const std::string on_y = lyon("Lyon newest: 2 1", "dogs", "dark", ys);
  return {on_x, on_y, on_y};
}

struct Row {
  const char* name;
  // Plays the story; gives what each computer is to show once settled.
  std::function<std::vector<std::string>(World&)> play;
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
const std::string kLongName = repeated("é", 75) + " trip";  // 80 characters, the limit

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"A's pass stops at its pull limit and pushes its copy over B's change",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = a_pulls_two_at_a_time(w);
         ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "Lyon 2019"));
         w.pass(b);
         ok(db::set_collection_order(a.lib.conn(), a.lib.memory_named("Lyon"), db::CollectionSort::Oldest));
         EXPECT_EQ(w.pass(a), 1u);  // before it pulled B's rename
         const std::string all = with_four_searches("memory Lyon 2019 oldest: 1 2", "dark");
         return {all, all};
       }},
      {"B pushes between A's pull and A's push: one exchange, then quiet",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon trip"));
         ok(db::set_collection_order(b.lib.conn(), b.lib.memory_named("Lyon"), db::CollectionSort::Oldest));
         a.after_pull = [&w, &b = b] { EXPECT_EQ(w.pass(b), 1u); };
         EXPECT_EQ(w.pass(a), 1u);
         // B holds the order the service's copy lacks and A the name: one
         // exchange and both are quiet.
         EXPECT_EQ(w.pass(b), 1u);
         EXPECT_EQ(w.pass(a), 0u);
         EXPECT_EQ(w.pass(b), 0u);
         const std::string all = lyon("Lyon trip oldest: 1 2", "dogs", "dark");
         return {all, all};
       }},
      {"a copy the service already had is pushed again (its answer was lost) over B's later change",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = a_pulls_two_at_a_time(w);
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon trip"));
         a.lib.run("CREATE TRIGGER lost AFTER UPDATE OF dirty ON sync_shadow WHEN OLD.dirty = 1 AND NEW.dirty = 0 "
                   "BEGIN SELECT RAISE(ABORT, 'the answer was lost'); END");
         EXPECT_FALSE(sync_pass(a.ctx()));
         a.lib.run("DROP TRIGGER lost");
         w.pass(b);  // takes the rename
         ok(db::set_collection_order(b.lib.conn(), b.lib.memory_named("Lyon trip"), db::CollectionSort::Oldest));
         w.pass(b);
         EXPECT_EQ(w.pass(a), 1u);  // the rename again, before it pulled B's order
         const std::string all = with_four_searches("memory Lyon trip oldest: 1 2", "dark");
         return {all, all};
       }},
      {"a field no stamp orders: each keeps its value and neither sends again",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         unordered_query(a, "dogs by A");
         unordered_query(b, "dogs by B");
         return {lyon("Lyon newest: 2 1", "dogs by A", "dark"), lyon("Lyon newest: 2 1", "dogs by B", "dark")};
       }},
      {"a computer that joins with values of its own takes the account's",
       [](World& w) -> std::vector<std::string> {
         Computer& a = w.add();
         a.lib.memory("Lyon", {a.lib.of(1), a.lib.of(2)});
         a.lib.save_search("dogs", "dogs");
         a.lib.setting("appearance.theme", "dark");
         a.lib.setting("voice.phrases", "[\"hey morvel\"]");
         w.pass(a);
         Computer& c = w.add();
         c.lib.save_search("dogs", "puppies");
         c.lib.save_search("cats", "cats");
         c.lib.setting("appearance.theme", "light");
         c.lib.setting("voice.phrases", "[\"hello there\"]");
         c.lib.tag(c.lib.of(3), "Sunset");
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark",
                                      {"saved cats: cats", "setting voice.phrases [\"hey morvel\"]", "tag 3 Sunset"});
         return {all, all};
       }},
      {"a computer that joins waits for the rest of the pull before its own values count as new",
       [](World& w) -> std::vector<std::string> {
         joins_one_record_a_pass(w);
         const std::string all = shown({"saved a: a", "saved b: b", "setting appearance.theme dark"});
         return {all, all};
       }},
      {"a computer still joining when the account's data key changes",
       [](World& w) -> std::vector<std::string> {
         auto [a, c] = joins_one_record_a_pass(w);
         w.pass(c);  // one page of the account: C has not joined yet
         const DataKey old = *a.ctx().data_key;
         EXPECT_TRUE(start_under_new_key(a.ctx(), old.account, old.dek_id));
         w.pass(a);
         EXPECT_TRUE(acquire_data_key(c.ctx()));
         EXPECT_NE(c.ctx().data_key->dek_id, old.dek_id);
         const std::string all = shown({"saved a: a", "saved b: b", "setting appearance.theme dark"});
         return {all, all};
       }},
      {"a new data key: B, offline meanwhile, joins it with its stale library",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = beach_removed_on_a(w);
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon 2019"));
         a.lib.setting("appearance.theme", "light");
         w.pass(a);
         const DataKey old = *a.ctx().data_key;
         EXPECT_TRUE(start_under_new_key(a.ctx(), old.account, old.dek_id));
         w.pass(a);
         EXPECT_TRUE(acquire_data_key(b.ctx()));  // B comes back under the new key
         EXPECT_NE(b.ctx().data_key->dek_id, old.dek_id);
         const std::string all = lyon("Lyon 2019 newest: 2 1", "dogs", "light");
         return {all, all};
       }},
      {"a new data key started by B, which had not seen A's deletion",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = beach_removed_on_a(w);
         const DataKey old = *b.ctx().data_key;
         EXPECT_TRUE(start_under_new_key(b.ctx(), old.account, old.dek_id));
         w.pass(b);
         EXPECT_TRUE(acquire_data_key(a.ctx()));
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark");
         return {all, all};
       }},
      {"A's start over took effect, its answer was lost and the retry refused: A keeps the key it made",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         const DataKey old = *a.ctx().data_key;
         w.fake.script("POST", "/v1/sync/start", lost_answer());
         EXPECT_TRUE(start_under_new_key(a.ctx(), old.account, old.dek_id));
         EXPECT_EQ(held_key_id(a), w.fake.data_key_id(kEmail));
         a.lib.save_search("cats", "cats");
         w.pass(a);
         EXPECT_TRUE(acquire_data_key(b.ctx()));  // from the vault copy A put up
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"saved cats: cats"});
         return {all, all};
       }},
      {"every answer to A's start over lost after it took effect, and A restarted: A keeps the key and pairs B",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         const DataKey old = *a.ctx().data_key;
         for (int attempt = 0; attempt < 3; ++attempt) w.fake.script("POST", "/v1/sync/start", lost_answer());
         EXPECT_FALSE(start_under_new_key(a.ctx(), old.account, old.dek_id));
         a.sync->restart(a.tuning);  // no vault key held any more
         EXPECT_TRUE(acquire_data_key(a.ctx()));
         EXPECT_EQ(held_key_id(a), w.fake.data_key_id(kEmail));
         a.lib.save_search("cats", "cats");
         w.pass(a);
         EXPECT_EQ(acquire_data_key(b.ctx()), stopped(SyncStop::waiting_for_pairing()));
         testing::approve_as_listed(*a.sync, *b.sync);
         EXPECT_TRUE(acquire_data_key(b.ctx()));
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"saved cats: cats"});
         return {all, all};
       }},
      {"a setting arrives in a pass whose push fails",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         b.lib.setting("appearance.theme", "light");
         w.pass(b);
         a.lib.save_search("cats", "cats");
         a.settings_arrived.clear();
         for (int attempt = 0; attempt < 3; ++attempt) {
           w.fake.script("POST", "/v1/sync/push", canned(503, R"({"error":"unavailable"})"));
         }
         EXPECT_FALSE(sync_pass(a.ctx()));
         EXPECT_EQ(a.settings_arrived, std::vector<std::string>{"appearance.theme"});
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "light", {"saved cats: cats"});
         return {all, all};
       }},
      {"two photos placed apart at one position of a memory's own order",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w, {}, {.photo_order = {4, 3, 2, 1}});
         ok(db::set_collection_order(a.lib.conn(), a.lib.memory_named("Lyon"), db::CollectionSort::Own));
         w.settle();
         a.lib.add_to("Lyon", 3);
         b.lib.add_to("Lyon", 4);
         const std::string all = lyon("Lyon own: 2 1 3 4", "dogs", "dark");
         return {all, all};
       }},
      {"memories of the longest name made apart; a third computer joins later",
       [](World& w) -> std::vector<std::string> {
         Computer& a = w.add();
         Computer& b = w.add();
         ok(db::create_collection(a.lib.conn(), kLongName, 1700000200));
         ok(db::create_collection(b.lib.conn(), kLongName, 1700000100));
         w.settle();
         w.add();
         const std::string all =
             shown({"memory " + kLongName + " newest:", "memory " + repeated("é", 75) + " (2) newest:"});
         return {all, all, all};
       }},
      {"an unreadable record pulled by a pass that fails before its commit",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         push_unreadable(b);
         a.lib.save_search("cats", "cats");
         a.lib.run("CREATE TRIGGER refuse BEFORE INSERT ON sync_shadow BEGIN SELECT RAISE(ABORT, 'disk full'); END");
         EXPECT_FALSE(sync_pass(a.ctx()));
         a.lib.run("DROP TRIGGER refuse");
         w.pass(a);
         EXPECT_EQ(a.sync->view().unreadable, 1u);
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"saved cats: cats"});
         return {all, all};
       }},
      {"memories of 78 characters made on three computers, the oldest on the one that joins last",
       [](World& w) -> std::vector<std::string> {
         const std::string x = repeated("x", 76);
         // The younger two are numbered again as the oldest arrives and
         // end past 2, alike on every computer.
         return same_name_made_apart(w, x + "xx", {1, 2, 0}, {x + "xx", x + " (3)", x + " (4)"});
       }},
      {"memories of 78 characters made on three computers, the youngest on the one that joins last",
       [](World& w) -> std::vector<std::string> {
         const std::string x = repeated("x", 76);
         return same_name_made_apart(w, x + "xx", {0, 1, 2}, {x + "xx", x + " (2)", x + " (3)"});
       }},
      {"two memories named with a number at the length limit",
       [](World& w) -> std::vector<std::string> {
         const std::string m = repeated("M", 76);
         return same_name_made_apart(w, m + " (2)", {1, 0}, {m + " (2)", m + " (3)"});
       }},
      {"a record this computer cannot write is held back, the rest goes on, and it is taken once it can be",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon 2019"));
         a.lib.save_search("cats", "cats");
         w.pass(a);
         b.lib.run("CREATE TRIGGER refuse BEFORE UPDATE OF name ON collection BEGIN "
                   "SELECT RAISE(ABORT, 'the disk refused'); END");
         EXPECT_EQ(w.pass(b), 0u);  // the old name is no change made on B
         EXPECT_EQ(b.lib.shows(), lyon("Lyon newest: 2 1", "dogs", "dark", {"saved cats: cats"}));
         EXPECT_EQ(b.sync->view().unreadable, 1u);
         EXPECT_EQ(w.pass(b), 0u);
         EXPECT_EQ(b.sync->view().unreadable, 1u) << "counted once";
         w.pass(a);
         b.lib.run("DROP TRIGGER refuse");
         const std::string all = lyon("Lyon 2019 newest: 2 1", "dogs", "dark", {"saved cats: cats"});
         return {all, all};
       }},
      {"a record held back and then deleted on another computer is deleted here and no longer held",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         b.lib.run("CREATE TRIGGER refuse BEFORE UPDATE OF name ON collection BEGIN "
                   "SELECT RAISE(ABORT, 'the disk refused'); END");
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon 2019"));
         w.pass(a);
         w.pass(b);
         EXPECT_EQ(b.lib.count("SELECT count(*) FROM sync_state WHERE key = 'unapplied'"), 1);
         ok(db::delete_collection(a.lib.conn(), a.lib.memory_named("Lyon 2019")));
         w.pass(a);
         w.pass(b);
         EXPECT_EQ(b.lib.count("SELECT count(*) FROM sync_state WHERE key = 'unapplied'"), 0);
         const std::string all = shown({"saved dogs: dogs", "setting appearance.theme dark"});
         return {all, all};
       }},
      {"a computer joining with its own copy of a thing whose account copy it cannot write yet takes that copy",
       [](World& w) -> std::vector<std::string> {
         Computer& a = w.add();
         a.lib.save_search("dogs", "dogs");
         w.pass(a);
         Computer& c = w.add();
         c.lib.save_search("dogs", "puppies");
         c.lib.run("CREATE TRIGGER refuse BEFORE UPDATE ON saved_search BEGIN SELECT RAISE(ABORT, 'refused'); END");
         w.pass(c);
         w.pass(c);  // the pull has ended; the account's copy is still held back
         c.lib.run("DROP TRIGGER refuse");
         const std::string all = shown({"saved dogs: dogs"});
         return {all, all};
       }},
      {"edits made offline outlive the account deleted and made afresh, the other computer signing in first",
       [](World& w) { return edits_made_offline_outlive_the_account(w, true); }},
      {"edits made offline outlive the account deleted and made afresh, this computer signing in first",
       [](World& w) { return edits_made_offline_outlive_the_account(w, false); }},
      {"edits taken in but not sent when the account went outlive it, under the device id of a sign-in afresh",
       [](World& w) { return edits_made_offline_outlive_the_account(w, true, true); }},
      {"a tag and a place in a memory taken away elsewhere while the photo was away here stay away when it is back",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         a.lib.tag(a.lib.of(1), "Keep");
         w.settle();
         // Photo 1 leaves A's library, holding its tag and its place in Lyon
         // for a photo of its content, and comes back after B took both away.
         const int64_t now = 1800000000;
         const db::SqlValue away[] = {a.lib.of(1)};
         ok(db::retire_photos(a.lib.conn(), {"id = ?1", away}, 1, now));
         w.pass(a);
         b.lib.untag(b.lib.of(1), "Keep");
         const int64_t one[] = {b.lib.of(1)};
         ok(db::remove_from_collection(b.lib.conn(), b.lib.memory_named("Lyon"), one));
         w.pass(b);
         w.pass(a);
         a.lib.photo.at(0) = a.lib.add_photo(SyncLibrary::hash(1));
         a.lib.run("UPDATE photo SET first_seen_at = " + std::to_string(now) + ", captured_at = 1600000001 WHERE id = " +
                   std::to_string(a.lib.of(1)));
         ok(db::give_back_held_person_data(a.lib.conn(), now));
         const std::string all = lyon("Lyon newest: 2", "dogs", "dark");
         return {all, all};
       }},
      {"an edit made in a round that could not pull loses to a later edit made elsewhere",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         renamed_offline_then_later_elsewhere(w, a, b);
         const std::string all = lyon("A later name newest: 2 1", "dogs", "dark");
         return {all, all};
       }},
      {"an edit made in a round that could not pull loses to a later edit made elsewhere, a start over between",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         renamed_offline_then_later_elsewhere(w, a, b);
         const DataKey old = *a.ctx().data_key;
         EXPECT_TRUE(start_under_new_key(a.ctx(), old.account, old.dek_id));
         w.pass(a);
         EXPECT_TRUE(acquire_data_key(b.ctx()));
         EXPECT_NE(b.ctx().data_key->dek_id, old.dek_id);
         const std::string all = lyon("A later name newest: 2 1", "dogs", "dark");
         return {all, all};
       }},
      {"an edit made on a third computer whose pull was refused loses to a later edit made elsewhere",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         Computer& c = w.add();
         w.settle();
         ok(db::rename_collection(c.lib.conn(), c.lib.memory_named("Lyon"), "C offline name"));
         pull_refused(w, c);
         b.clock_ahead_ms = 15'000;
         ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "B later name"));
         w.pass(b);
         const std::string all = lyon("B later name newest: 2 1", "dogs", "dark");
         return {all, all, all};
       }},
      {"a tag taken off in a round that could not pull, then taken off and put back later elsewhere, stays",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         a.lib.tag(a.lib.of(2), "Private");
         w.settle();
         b.lib.untag(b.lib.of(2), "Private");
         offline_round(w, b);
         untag_and_tag_again_later(w, a, 15'000);
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"tag 2 Private"});
         return {all, all};
       }},
      {"three computers edit one memory and tag, one refused at the computers waiting to be paired",
       [](World& w) { return three_edit_while_one_is_refused(w, "GET", "/v1/devices/pending"); }},
      {"three computers edit one memory and tag, one refused at its push",
       [](World& w) { return three_edit_while_one_is_refused(w, "POST", "/v1/sync/push"); }},
      {"edits made signed out survive a visit to another account and the way back",
       [](World& w) { return edits_across_a_visit(w, Made::SignedOut); }},
      {"edits made offline and never sent survive a visit to another account and the way back",
       [](World& w) { return edits_across_a_visit(w, Made::OfflineNeverSent); }},
      {"edits made on another account survive the way back",
       [](World& w) { return edits_across_a_visit(w, Made::OnTheOtherAccount); }},
      {"edits made on another account survive the way back, signed in there again between",
       [](World& w) { return edits_across_a_visit(w, Made::OnTheOtherAccountSignedInAgain); }},
      {"what another account's computer changed, taken in on a visit there, stays out of this account",
       [](World& w) { return changed_by_the_other_account(w, false); }},
      {"what another account's computer changed stays out of this account, with a third account visited between",
       [](World& w) { return changed_by_the_other_account(w, true); }},
      {"what this account's other computer changed stays out of another account on a second visit there",
       [](World& w) -> std::vector<std::string> {
         auto [a, b, d] = b_visits_the_other_account(w);
         sign_out(b);
         sign_in_afresh(w, b, kEmail);
         w.pass(b);
         // A changes the three; B takes them in and visits the other
         // account again.
         ok(db::rename_collection(a.lib.conn(), a.lib.memory_named("Lyon"), "Lyon by A"));
         a.lib.untag(a.lib.of(2), "Private");
         ok(db::forget_saved_search(a.lib.conn(), "dogs"));
         w.pass(a);
         w.pass(b);
         EXPECT_EQ(b.lib.shows(), a.lib.shows());
         sign_out(b);
         sign_in_afresh(w, b, kOther);
         const std::string on_x = shown({"memory Lyon by A newest: 2 1", "setting appearance.theme dark"});
         const std::string on_y = lyon("Lyon newest: 2 1", "dogs", "dark", {"tag 2 Private"});
         return {on_x, on_y, on_y};
       }},
      {"another account keeps its own tag and saved searches of the names this computer took away elsewhere",
       [](World& w) -> std::vector<std::string> {
         const std::string other = "yan@example.com";
         w.fake.add_account(other);
         auto [a, b] = two_in_step(w);
         a.lib.tag(a.lib.of(2), "Private");
         a.lib.save_search("cats", "cats");
         w.settle();
         Computer& c = w.add({.email = other});
         c.lib.tag(c.lib.of(2), "Private");
         c.lib.save_search("dogs", "my dogs");
         w.pass(c);
         sign_out(b);
         b.lib.untag(b.lib.of(2), "Private");
         ok(db::forget_saved_search(b.lib.conn(), "dogs"));
         ok(db::forget_saved_search(b.lib.conn(), "cats"));
         sign_in_afresh(w, b, other);
         w.settle();
         // Joins the other account later, with a saved search of its own
         // that the account never held.
         Computer& d = w.add({.email = other});
         d.lib.save_search("cats", "my cats");
         const std::string on_x = lyon("Lyon newest: 2 1", "dogs", "dark", {"saved cats: cats", "tag 2 Private"});
         const std::string on_y = shown({"memory Lyon newest: 2 1", "saved cats: my cats", "saved dogs: my dogs",
                                         "setting appearance.theme dark", "tag 2 Private"});
         return {on_x, on_y, on_y, on_y};
       }},
      {"an edit made signed out loses to a later edit made elsewhere",
       [](World& w) { return later_edits_at_home_win(w, Away::SignedOut); }},
      {"an edit made just before the computer went to sleep loses to a later edit made elsewhere",
       [](World& w) { return later_edits_at_home_win(w, Away::Asleep); }},
      {"an edit made on another account loses to a later edit made at home",
       [](World& w) { return later_edits_at_home_win(w, Away::OnTheOtherAccount); }},
      {"an edit made on the second of two accounts visited loses to a later edit made at home",
       [](World& w) { return later_edits_at_home_win(w, Away::OnAThirdAccount); }},
      {"an edit a round could not send before a visit to another account loses to a later edit made at home",
       [](World& w) { return later_edits_at_home_win(w, Away::OfflineThenOnTheOtherAccount); }},
      {"removals made signed out stay on the way back from an account holding things of the same names",
       [](World& w) { return removals_made_signed_out_around_a_visit(w); }},
      {"removals made signed out stay on the way back from an account another computer took them all to before",
       [](World& w) { return removals_made_signed_out_around_a_visit(w, true); }},
      {"an edit made before another computer of the account took the thing to another account survives the "
       "visits there and the way back",
       [](World& w) -> std::vector<std::string> {
         w.fake.add_account(kOther);
         auto [a, b] = two_in_step(w);
         ok(db::rename_collection(b.lib.conn(), b.lib.memory_named("Lyon"), "Lyon by B"));
         for (Computer* visitor : {&a, &b}) {
           sign_out(*visitor);
           sign_in_afresh(w, *visitor, kOther);
           w.pass(*visitor);
         }
         for (Computer* back : {&a, &b}) {
           sign_out(*back);
           sign_in_afresh(w, *back, kEmail);
         }
         const std::string all = lyon("Lyon by B newest: 2 1", "dogs", "dark");
         return {all, all};
       }},
      {"a thing removed while a computer was signed out stays removed in the account made afresh",
       [](World& w) { return removed_before_the_account_was_made_afresh(w, false); }},
      {"a thing removed while a computer was signed out stays removed in the account made afresh, it signing in first",
       [](World& w) { return removed_before_the_account_was_made_afresh(w, true); }},
      {"one photo tagged in two spellings at about the same time",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         a.lib.tag(a.lib.of(3), "Sea");
         b.clock_ahead_ms = 1;  // a moment later, by B's clock
         b.lib.tag(b.lib.of(3), "sea");
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"tag 3 sea"});
         return {all, all};
       }},
      {"two photos tagged in two spellings of one tag at about the same time",
       [](World& w) -> std::vector<std::string> {
         auto [a, b] = two_in_step(w);
         a.lib.tag(a.lib.of(3), "Sea");
         b.clock_ahead_ms = 1;  // a moment later, by B's clock
         b.lib.tag(b.lib.of(4), "sea");
         const std::string all = lyon("Lyon newest: 2 1", "dogs", "dark", {"tag 3 Sea", "tag 4 Sea"});
         return {all, all};
       }},
  };
  return all;
}

TEST(SyncSettleTest, EveryComputerShowsTheSameOutcomeAndThenNothingIsSent) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    World w;
    const std::vector<std::string> expected = row.play(w);
    w.settle();
    ASSERT_EQ(expected.size(), w.computers.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(w.computers[i]->lib.shows(), expected[i]) << "computer " << char('A' + i);
    }
    for (auto& c : w.computers) EXPECT_EQ(w.pass(*c), 0u) << "the quiet round";
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(w.computers[i]->lib.shows(), expected[i]) << "computer " << char('A' + i) << " after the quiet round";
    }
  }
}

}  // namespace
}  // namespace settle_test
}  // namespace morvel::cloud
