// Built agents through the fake service, where a person's edit used to be
// undone, or outranked a later one: an edit made while the service turned a
// computer away, signed out, on another account, or just before the agent
// was stopped or killed, against a later edit of the same thing made
// elsewhere; and edits a computer made around a visit to another account,
// on its way back. Each asks only what every computer shows once it has
// settled.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/testing/sync_agents.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Computer;

constexpr const char* kPrivateOn2 =
    "SELECT count(*) FROM photo_tag JOIN tag ON tag.id = tag_id WHERE photo_id = 2 AND tag.name = 'Private'";

std::string named(const std::string& memory) {
  return "SELECT count(*) FROM collection WHERE name = '" + memory + "'";
}

class SyncEditsEndToEnd : public testing::SyncAgentsTest {
 protected:
  // A signs in, makes the memory "Trip" of photos 1 and 2, tags photo 2
  // "Private" and saves the search "dogs"; B signs in and shows all three.
  // Sign-ins hand the data key over through the vault from now on, so no
  // computer waits to be paired.
  void trip_made_on_a_seen_on_b(Computer& a, Computer& b) {
    fake.set_vault_delivery(true);
    const size_t from = a.client().count();
    a.sign_in(fake);
    a.client().call("createCollection", {{"name", "Trip"}, {"ids", {1, 2}}});
    a.client().call("tagPhoto", {{"id", 2}, {"name", "Private"}});
    a.client().call("saveSearch", {{"name", "dogs"}, {"query", "dogs"}, {"filter", Json::object()}});
    ASSERT_TRUE(a.next_up_to_date(from));
    b.sign_in(fake);
    ASSERT_TRUE(b.index_shows(named("Trip"), 1));
    ASSERT_TRUE(b.index_shows(kPrivateOn2, 1));
    ASSERT_TRUE(b.index_shows("SELECT count(*) FROM saved_search", 1));
  }

  // Once the clock is past every change noted on `before`, A renames its
  // memory `memory` to `name` and syncs.
  void renamed_later_on_a(Computer& a, Computer& before, const std::string& memory, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(before.wait_past_noted_changes());
    const size_t from = a.client().count();
    a.client().call("renameCollection", {{"id", a.memory_id(memory)}, {"name", name}});
    ASSERT_TRUE(a.next_up_to_date(from));
  }
  void both_show(Computer& a, Computer& b, const std::string& memory) {
    for (Computer* each : {&a, &b}) {
      EXPECT_TRUE(each->index_shows(named(memory), 1));
      EXPECT_EQ(each->names("SELECT name FROM collection"), std::set<std::string>{memory});
    }
  }
};

TEST_F(SyncEditsEndToEnd, AnEditMadeWhileTheServiceTurnedTheComputerAwayLosesToALaterOneMadeElsewhere) {
  Computer a(fake, "a"), b(fake, "b"), c(fake, "c");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_NO_FATAL_FAILURE(testing::join_by_pairing(fake, a, c));
  a.client().call("createCollection", {{"name", "Trip"}, {"ids", {1, 2}}});
  a.client().call("tagPhoto", {{"id", 2}, {"name", "Private"}});
  for (Computer* each : {&b, &c}) {
    ASSERT_TRUE(each->index_shows(named("Trip"), 1));
    ASSERT_TRUE(each->index_shows(kPrivateOn2, 1));
  }

  // B renames the memory and takes the tag off while every request of its
  // is answered 503; its round ends before it could pull.
  fake.set_unreachable(b.device(), true);
  size_t from = b.client().count();
  b.client().call("renameCollection", {{"id", b.memory_id("Trip")}, {"name", "B offline name"}});
  b.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  ASSERT_TRUE(b.sync_event([](const Json& v) { return v["state"] == "offline"; }, from));

  // Later, A renames it too, and takes the tag off and puts it back.
  a.client().call("renameCollection", {{"id", a.memory_id("Trip")}, {"name", "A later name"}});
  ASSERT_TRUE(c.index_shows(named("A later name"), 1));
  a.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  ASSERT_TRUE(c.index_shows(kPrivateOn2, 0));
  a.client().call("tagPhoto", {{"id", 2}, {"name", "Private"}});
  ASSERT_TRUE(c.index_shows(kPrivateOn2, 1));

  fake.set_unreachable(b.device(), false);
  b.client().call("syncNow");
  for (Computer* each : {&a, &b, &c}) {
    EXPECT_TRUE(each->index_shows(named("A later name"), 1));
    EXPECT_TRUE(each->index_shows(kPrivateOn2, 1));
    EXPECT_EQ(each->names("SELECT name FROM collection"), std::set<std::string>{"A later name"});
  }
}

// B renames the memory while signed out, and later on another account it
// visits alone; each time A renames it later, before B is back: A's name
// stays on both.
TEST_F(SyncEditsEndToEnd, AnEditMadeSignedOutOrOnAnotherAccountLosesToALaterOneMadeAtHome) {
  const std::string other = "yan@example.com";
  fake.add_account(other);
  Computer a(fake, "a"), b(fake, "b");
  ASSERT_NO_FATAL_FAILURE(trip_made_on_a_seen_on_b(a, b));

  ASSERT_NO_FATAL_FAILURE(b.sign_out());
  b.client().call("renameCollection", {{"id", b.memory_id("Trip")}, {"name", "B signed out"}});
  ASSERT_NO_FATAL_FAILURE(renamed_later_on_a(a, b, "Trip", "A later"));
  size_t from = b.client().count();
  b.sign_in(fake);
  ASSERT_TRUE(b.next_up_to_date(from));
  both_show(a, b, "A later");

  // On the other account B also takes "Private" off photo 2; A takes it
  // off and puts it back later.
  ASSERT_NO_FATAL_FAILURE(b.sign_out());
  from = b.client().count();
  b.sign_in(fake, other);
  ASSERT_TRUE(b.next_up_to_date(from));
  from = b.client().count();
  b.client().call("renameCollection", {{"id", b.memory_id("A later")}, {"name", "Trip B"}});
  b.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  ASSERT_TRUE(b.next_up_to_date(from));
  ASSERT_NO_FATAL_FAILURE(b.sign_out());
  ASSERT_NO_FATAL_FAILURE(renamed_later_on_a(a, b, "A later", "Trip A"));
  for (const char* method : {"untagPhoto", "tagPhoto"}) {
    from = a.client().count();
    a.client().call(method, {{"id", 2}, {"name", "Private"}});
    ASSERT_TRUE(a.next_up_to_date(from));
  }
  from = b.client().count();
  b.sign_in(fake);
  ASSERT_TRUE(b.next_up_to_date(from));
  both_show(a, b, "Trip A");
  for (Computer* each : {&a, &b}) EXPECT_TRUE(each->index_shows(kPrivateOn2, 1));
}

// B renames the memory and its agent stops before B's round: stopped and
// let go on, then killed and started again. Each time A renames it later:
// A's name stays on both.
TEST_F(SyncEditsEndToEnd, AnEditMadeJustBeforeTheAgentStoppedLosesToALaterOneMadeElsewhere) {
  Computer a(fake, "a"), b(fake, "b");
  ASSERT_NO_FATAL_FAILURE(trip_made_on_a_seen_on_b(a, b));

  // Well within the 2 s B gathers changes in before its round.
  b.client().call("renameCollection", {{"id", b.memory_id("Trip")}, {"name", "B before the lid closed"}});
  b.pause();
  ASSERT_NO_FATAL_FAILURE(renamed_later_on_a(a, b, "Trip", "A later"));
  b.resume();
  both_show(a, b, "A later");

  b.client().call("renameCollection", {{"id", b.memory_id("A later")}, {"name", "B before the power went"}});
  b.cut_power();
  ASSERT_NO_FATAL_FAILURE(renamed_later_on_a(a, b, "A later", "A after the power went"));
  ASSERT_NO_FATAL_FAILURE(b.start(fake));
  // Its index is read only once the agent has it open: a reader opening it
  // at the moment the agent does, after the crash, can fail the agent's
  // start ("database is locked").
  ASSERT_TRUE(b.next_up_to_date(0));
  both_show(a, b, "A after the power went");
}

// B leaves the account for another one and comes back; a third computer
// joins that other account afterwards with a tag and a saved search of its
// own that B took away from its library meanwhile.
TEST_F(SyncEditsEndToEnd, EditsMadeAroundAVisitToAnotherAccountSurviveTheWayBackAndStayOutOfThatAccount) {
  const std::string other = "yan@example.com";
  fake.add_account(other);
  Computer a(fake, "a"), b(fake, "b"), c(fake, "c");
  ASSERT_NO_FATAL_FAILURE(trip_made_on_a_seen_on_b(a, b));

  // Signed out, B renames the memory, takes the tag off and forgets the
  // search; then it syncs on the other account, and comes back.
  ASSERT_NO_FATAL_FAILURE(b.sign_out());
  b.client().call("renameCollection", {{"id", b.memory_id("Trip")}, {"name", "Trip B"}});
  b.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  b.client().call("forgetSavedSearch", {{"name", "dogs"}});
  size_t from = b.client().count();
  b.sign_in(fake, other);
  ASSERT_TRUE(b.next_up_to_date(from));
  ASSERT_NO_FATAL_FAILURE(b.sign_out());
  from = b.client().count();
  b.sign_in(fake);
  ASSERT_TRUE(b.next_up_to_date(from));

  // C joins the other account with a "Private" tag on photo 2 and a saved
  // search "dogs" of its own.
  c.client().call("tagPhoto", {{"id", 2}, {"name", "Private"}});
  c.client().call("saveSearch", {{"name", "dogs"}, {"query", "my dogs"}, {"filter", Json::object()}});
  from = c.client().count();
  c.sign_in(fake, other);
  ASSERT_TRUE(c.next_up_to_date(from));

  for (Computer* each : {&a, &b}) {
    EXPECT_TRUE(each->index_shows(named("Trip B"), 1));
    EXPECT_TRUE(each->index_shows(kPrivateOn2, 0));
    EXPECT_TRUE(each->index_shows("SELECT count(*) FROM saved_search", 0));
    EXPECT_EQ(each->names("SELECT name FROM collection"), std::set<std::string>{"Trip B"});
  }
  EXPECT_TRUE(c.index_shows(named("Trip B"), 1));
  EXPECT_TRUE(c.index_shows(kPrivateOn2, 1));
  EXPECT_TRUE(c.index_shows("SELECT count(*) FROM saved_search WHERE name = 'dogs' AND query = 'my dogs'", 1));
}

// B visits another account, whose own computer D changes what B brought
// there; B takes that in and comes back, and later, after A changed the
// same things, visits again: neither account's changes reach the other.
TEST_F(SyncEditsEndToEnd, WhatOneAccountsComputersChangedNeverReachesTheOtherThroughAComputerThatVisits) {
  const std::string other = "yan@example.com";
  fake.add_account(other);
  Computer a(fake, "a"), b(fake, "b"), d(fake, "d");
  ASSERT_NO_FATAL_FAILURE(trip_made_on_a_seen_on_b(a, b));
  auto visit = [&](const std::string& email) {
    ASSERT_NO_FATAL_FAILURE(b.sign_out());
    const size_t before = b.client().count();
    b.sign_in(fake, email);
    ASSERT_TRUE(b.next_up_to_date(before));
  };
  // What each account shows, on each of its computers.
  auto shows = [](Computer& c, const std::string& memory, int64_t private_tags, int64_t searches) {
    EXPECT_TRUE(c.index_shows(named(memory), 1));
    EXPECT_TRUE(c.index_shows(kPrivateOn2, private_tags));
    EXPECT_TRUE(c.index_shows("SELECT count(*) FROM saved_search", searches));
    EXPECT_EQ(c.names("SELECT name FROM collection"), std::set<std::string>{memory});
  };

  ASSERT_NO_FATAL_FAILURE(visit(other));
  const size_t from = d.client().count();
  d.sign_in(fake, other);
  ASSERT_TRUE(d.next_up_to_date(from));
  ASSERT_TRUE(d.index_shows(kPrivateOn2, 1));
  d.client().call("renameCollection", {{"id", d.memory_id("Trip")}, {"name", "Trip D"}});
  d.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  d.client().call("forgetSavedSearch", {{"name", "dogs"}});
  ASSERT_TRUE(b.index_shows(named("Trip D"), 1));
  ASSERT_TRUE(b.index_shows(kPrivateOn2, 0));
  ASSERT_TRUE(b.index_shows("SELECT count(*) FROM saved_search", 0));
  ASSERT_NO_FATAL_FAILURE(visit(testing::kEmail));
  for (Computer* on_x : {&a, &b}) shows(*on_x, "Trip", 1, 1);

  a.client().call("renameCollection", {{"id", a.memory_id("Trip")}, {"name", "Trip A"}});
  a.client().call("untagPhoto", {{"id", 2}, {"name", "Private"}});
  ASSERT_TRUE(b.index_shows(named("Trip A"), 1));
  ASSERT_TRUE(b.index_shows(kPrivateOn2, 0));
  ASSERT_NO_FATAL_FAILURE(visit(other));
  for (Computer* on_y : {&b, &d}) shows(*on_y, "Trip D", 0, 0);
  shows(a, "Trip A", 0, 1);
}

}  // namespace
}  // namespace morvel::agent
