// Two built agents on one account, syncing through the fake service: each
// on a library of its own (the same photos, by content hash), in socket
// mode, signed in through the scripted browser. Pairing hands the data key
// from one to the other, again after a start-over; tags, memories, saved
// searches and the synced settings made on either side reach the other; a
// quit in the middle of a round ends both agents promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/testing/sync_agents.h"
#include "cloud/testing/signed_in.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Computer;
using testing::kLong;

class SyncEndToEnd : public testing::SyncAgentsTest {};

TEST_F(SyncEndToEnd, TwoComputersPairAndKeepEverySyncedThingInStep) {
  Computer a(fake, "a"), b(fake, "b");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));

  // Made on A: a tag, a memory with photos, a saved search, three settings.
  a.client().call("tagPhoto", {{"id", 1}, {"name", "Beach"}});
  a.client().call("createCollection", {{"name", "Lyon"}, {"ids", {1, 2}}});
  a.client().call("saveSearch", {{"name", "dogs"}, {"query", "dogs on the beach"}, {"filter", Json::object()}});
  for (const auto& [key, value] : {std::pair{"appearance.theme", "dark"}, {"appearance.contrast", "more"},
                                   {"appearance.text_scale", "1.25"}}) {
    a.client().call("setSyncedSetting", {{"key", key}, {"value", value}});
  }
  // Made on B: the two voice settings.
  const size_t b_from = b.client().count();
  EXPECT_EQ(b.client().call("setVoiceSettings", {{"phrases", {"hey tamwy", "hey morvel"}}, {"speak", true}})["saved"],
            true);

  EXPECT_TRUE(b.index_shows("SELECT count(*) FROM photo_tag JOIN tag ON tag.id = tag_id WHERE photo_id = 1 "
                            "AND tag.name = 'Beach'", 1));
  EXPECT_TRUE(b.index_shows("SELECT count(*) FROM collection_photo JOIN collection ON collection.id = collection_id "
                            "WHERE collection.name = 'Lyon'", 2));
  EXPECT_TRUE(b.index_shows("SELECT count(*) FROM saved_search WHERE name = 'dogs' AND query = 'dogs on the beach'",
                            1));
  EXPECT_TRUE(b.index_shows("SELECT count(*) FROM setting WHERE key LIKE 'appearance.%'", 3));
  EXPECT_TRUE(a.index_shows("SELECT count(*) FROM setting WHERE key = 'voice.phrases' AND "
                            "value = '[\"hey tamwy\",\"hey morvel\"]'", 1));
  EXPECT_TRUE(a.index_shows("SELECT count(*) FROM setting WHERE key = 'voice.speak' AND value = 'on'", 1));
  auto settings = b.client().event("syncedSettings", [](const Json& d) {
    return d["appearance"].size() == 3;
  }, b_from);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["appearance"], (Json{{"contrast", "more"}, {"text_scale", "1.25"}, {"theme", "dark"}}));

  // Both make "Holiday" while the service turns B away; both end with the
  // two names. Every request of B's is refused until A has made its own: a
  // round of B's already under way (its pull answered before the refusals)
  // may take B's "Holiday" in, and only a refused push keeps it from
  // reaching A first, where A's own would then be refused as a second
  // memory of that name.
  fake.set_unreachable(b.device(), true);
  size_t from = b.client().count();
  b.client().call("createCollection", {{"name", "Holiday"}, {"ids", {3}}});
  ASSERT_TRUE(b.sync_event([](const Json& v) { return v["state"] == "failed" || v["state"] == "offline"; }, from));
  a.client().call("createCollection", {{"name", "Holiday"}, {"ids", {2}}});
  fake.set_unreachable(b.device(), false);
  // A round refused meanwhile is not run again by itself for minutes.
  b.client().call("syncNow");
  const std::string holidays = "SELECT count(*) FROM collection WHERE name IN ('Holiday', 'Holiday (2)')";
  EXPECT_TRUE(a.index_shows(holidays, 2));
  EXPECT_TRUE(b.index_shows(holidays, 2));

  // An untag on B takes the tag off on A.
  b.client().call("untagPhoto", {{"id", 1}, {"name", "Beach"}});
  EXPECT_TRUE(a.index_shows("SELECT count(*) FROM photo_tag WHERE photo_id = 1", 0));

  // Once all is in step, a round on either side pushes nothing.
  EXPECT_EQ(a.names("SELECT name FROM collection"), b.names("SELECT name FROM collection"));
  std::this_thread::sleep_for(3s);  // the last gathering's round
  fake.clear_log();
  for (Computer* c : {&a, &b}) {
    from = c->client().count();
    c->client().call("syncNow");
    EXPECT_TRUE(c->next_up_to_date(from));
  }
  EXPECT_EQ(fake.count("POST", "/v1/sync/push"), 0u);

  // A quit while a round waits on the service ends both agents promptly.
  fake.script("GET", "/v1/sync/changes", [] {
    cloud::testing::CannedAnswer slow = cloud::testing::canned(200, R"({"records":[],"latest":0,"next":null})");
    slow.delay = 5s;
    return slow;
  }());
  a.client().call("syncNow");
  ASSERT_TRUE(fake.wait_for([](const auto& r) { return r.path == "/v1/sync/changes"; }, kLong));
  for (Computer* c : {&a, &b}) {
    const auto asked = std::chrono::steady_clock::now();
    auto ended = c->quit(20s);
    ASSERT_TRUE(ended) << "the agent did not end";
    EXPECT_TRUE(ended->success()) << ended->text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  }
}

// A starts over under a new key. B, which held the old one and has no vault
// key, asks to be paired again and shows its code; A lists B with that code,
// and A's approval brings B up to date under the new key, so that a tag made
// on A after the start-over reaches B.
TEST_F(SyncEndToEnd, AfterAStartOverOnOneComputerTheOtherIsPairedAgain) {
  Computer a(fake, "a"), b(fake, "b");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));

  size_t from = b.client().count();
  const size_t a_from = a.client().count();
  a.client().call("startSyncOver");
  auto waiting = b.sync_event([](const Json& v) { return v["state"] == "waiting" && v["code"].is_string(); }, from);
  ASSERT_TRUE(waiting);
  const std::string code = (*waiting)["code"];
  auto listed = a.sync_event([&](const Json& v) {
    return v["pending"].size() == 1 && v["pending"][0]["code"] == code;
  }, a_from);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["pending"][0]["id"], b.device());

  from = b.client().count();
  a.client().call("approveDevice", {{"id", b.device()}});
  ASSERT_TRUE(b.next_up_to_date(from));
  a.client().call("tagPhoto", {{"id", 2}, {"name", "Harbour"}});
  EXPECT_TRUE(b.index_shows("SELECT count(*) FROM photo_tag JOIN tag ON tag.id = tag_id WHERE photo_id = 2 "
                            "AND tag.name = 'Harbour'", 1));
}

}  // namespace
}  // namespace morvel::agent
