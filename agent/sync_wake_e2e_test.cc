// Built agents on one account through the fake service, where sync used to
// wait minutes for a timer: a restarted agent syncs as soon as its account
// is known, keeping a "syncNow" sent before; a pairing request made while a
// computer's event stream was away reaches it as soon as the stream is back;
// an account deleted on one computer signs the other out within seconds.
// Each waits with a deadline far below the timer it used to wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/testing/sync_agents.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/test_support.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Computer;

// Well below the 30 s an agent without the data key waits between rounds.
constexpr auto kSoon = 15s;

bool up_to_date(const Json& view) { return view["state"] == "upToDate"; }

class SyncWakesEndToEnd : public testing::SyncAgentsTest {};

TEST_F(SyncWakesEndToEnd, ARestartedAgentSyncsAsSoonAsItsAccountIsKnown) {
  Computer a(fake, "a");
  size_t from = a.client().count();
  a.sign_in(fake);
  ASSERT_TRUE(a.sync_event(up_to_date, from, kSoon)) << "the sign-in waited for a timed round";

  auto ended = a.quit(20s);
  ASSERT_TRUE(ended && ended->success());
  // The account check at start answers late; a "syncNow" comes before it.
  cloud::testing::CannedAnswer late;
  late.served = true;
  late.delay = 3s;
  fake.script("GET", "/v1/account/me", late);
  fake.clear_log();
  a.start(fake);
  a.client().call("syncNow");
  const auto me = fake.wait_for([](const auto& r) { return r.path == "/v1/account/me"; }, kSoon);
  ASSERT_TRUE(me);
  EXPECT_TRUE(a.sync_event(up_to_date, 0, kSoon)) << "sync waited for its timed round after the start";
}

TEST_F(SyncWakesEndToEnd, APairingRequestMadeWhileTheStreamWasAwayIsListedOnceItIsBack) {
  Computer a(fake, "a"), b(fake, "b");
  size_t from = a.client().count();
  a.sign_in(fake);
  a.client().call("syncNow");
  ASSERT_TRUE(a.next_up_to_date(from));
  ASSERT_TRUE(cloud::testing::wait_until([&] { return fake.open_event_streams() == 1; }));

  // A's stream goes away; B asks to be paired meanwhile, so the service's
  // "pairing" event reaches no stream of A's.
  fake.refuse_event_streams(a.device(), true);
  fake.clear_log();
  fake.end_event_streams();
  const size_t a_from = a.client().count();
  b.sign_in(fake);
  b.client().call("syncNow");
  ASSERT_TRUE(fake.wait_for([](const auto& r) { return r.path == "/v1/devices/me/pairing"; }, testing::kLong));
  ASSERT_TRUE(fake.wait_for([&](const auto& r) {
    return r.path == "/v1/sync/events" && r.header("x-morvel-device") == a.device();
  }, testing::kLong)) << "A never tried its stream again";
  fake.refuse_event_streams(a.device(), false);

  auto listed = a.sync_event([](const Json& v) { return v["pending"].size() == 1; }, a_from);
  ASSERT_TRUE(listed) << "A lists B only at its next timed round";
  EXPECT_EQ((*listed)["pending"][0]["id"], b.device());
}

TEST_F(SyncWakesEndToEnd, AnAccountDeletedOnAnotherComputerSignsThisOneOutWithinSeconds) {
  Computer a(fake, "a"), b(fake, "b");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  const size_t from = b.client().count();
  a.client().call("deleteAccount");
  auto out = b.client().event("account", [](const Json& s) { return s["state"] == "signedOut"; }, from);
  ASSERT_TRUE(out) << "B still shows the deleted account signed in";
  EXPECT_EQ((*out)["problem"], "signedOutElsewhere");
  EXPECT_TRUE(b.sync_event([](const Json& v) { return v["state"] == "off"; }, from, kSoon));
}

}  // namespace
}  // namespace morvel::agent
