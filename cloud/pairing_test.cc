// Pairing: the code both computers show, the list of waiting computers, the
// rejection and the approval (only to the key whose code was shown), and two
// computers of one account paired through the fake, again after a start-over.
#include "cloud/pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "cloud/data_key.h"
#include "cloud/sync_request.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::canned;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using Json = nlohmann::json;

// The public key of RFC 7748's first example.
constexpr std::string_view kKey = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

TEST(PairingCode, IsSixteenCharactersInFourGroupsTheSameForEitherCase) {
  EXPECT_EQ(pairing_code(kKey), "PFXY 95VN DD03 YZJE");
  std::string upper(kKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(pairing_code(upper), pairing_code(kKey));

  const std::regex form("[0-9A-HJKMNP-TV-Z]{4}( [0-9A-HJKMNP-TV-Z]{4}){3}");  // never I, L, O or U
  for (int i = 0; i < 500; ++i) {
    std::string code = pairing_code(to_hex(public_key_of(*random_key())));
    ASSERT_TRUE(std::regex_match(code, form)) << code;
  }
}

TEST(PendingDevices, AreReadStrictlyAndShownWithTheirCodes) {
  const Json good = {{"id", "d2"}, {"name", "Studio"}, {"platform", "macos"}, {"publicKey", kKey},
                     {"requestedAt", 1700000000}};
  auto read = read_pending_devices(Json::array({good}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (std::vector<PendingDevice>{{"d2", "Studio", Platform::Macos, std::string(kKey),
                                                1700000000}}));

  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string why;
  } refused[] = {
      {"no public key", [](Json& d) { d.erase("publicKey"); }, "missing field `publicKey`"},
      {"an extra member", [](Json& d) { d["paired"] = false; },
       "unknown field `paired`, expected one of `id`, `name`, `platform`, `publicKey`, `requestedAt`"},
      {"another platform", [](Json& d) { d["platform"] = "beos"; },
       "unknown variant `beos`, expected one of `linux`, `macos`, `windows`"},
  };
  for (const auto& r : refused) {
    Json bad = good;
    r.change(bad);
    // One bad entry makes the whole list unreadable.
    auto list = read_pending_devices(Json::array({good, bad}));
    ASSERT_FALSE(list) << r.name;
    EXPECT_EQ(list.error().text(), r.why) << r.name;
  }
  EXPECT_FALSE(read_pending_devices(good));

  // An id that cannot be one path segment is not shown.
  std::vector<PendingDevice> listed = {{"../x", "Odd", Platform::Linux, std::string(kKey), 0},
                                       {"d2", "Studio", Platform::Macos, std::string(kKey), 0}};
  EXPECT_EQ(pending_entries(listed),
            (std::vector<PendingEntry>{{"d2", "Studio", "PFXY 95VN DD03 YZJE", Platform::Macos}}));
}

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() { fake.add_account(kEmail); }

  std::unique_ptr<SyncComputer> computer() {
    auto made = std::make_unique<SyncComputer>(fake, kEmail);
    EXPECT_TRUE(made->signed_in);
    return made;
  }
  std::vector<PendingEntry> listed_by(SyncComputer& c) {
    auto list = sync_authorised<std::vector<PendingDevice>>(*c.cloud, fetch_pending_devices);
    EXPECT_TRUE(list);
    return list ? pending_entries(*list) : std::vector<PendingEntry>{};
  }
  // Shows the waiting computers in the view, as a round does.
  void show_pending(SyncComputer& c) {
    change_view(*c.ctx, [entries = listed_by(c)](SyncView& view) { view.pending = entries; });
  }
  // B took the very key A holds.
  static void expect_key_of(SyncComputer& a, SyncComputer& b) {
    ASSERT_TRUE(a.ctx->data_key && b.ctx->data_key);
    EXPECT_EQ(b.ctx->data_key->key, a.ctx->data_key->key);
    EXPECT_EQ(b.ctx->data_key->dek_id, a.ctx->data_key->dek_id);
  }
  static std::string code_of(SyncComputer& c) {
    std::lock_guard lock(c.cloud->lock);
    return pairing_code(to_hex(public_key_of(c.cloud->device->key)));
  }
  // Pending lists as the fake would give them, with one computer's key.
  static std::string pending_list(const std::string& id, std::string_view key) {
    return Json::array({{{"id", id}, {"name", "Studio"}, {"platform", "linux"}, {"publicKey", key},
                         {"requestedAt", 0}}})
        .dump();
  }

  FakeCloud fake;
};

TEST_F(PairingTest, TwoComputersOfOneAccountArePairedThroughTheService) {
  CloudLogCapture log;
  auto a = computer();
  auto b = computer();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  EXPECT_EQ(acquire_data_key(*b->ctx), stopped(SyncStop::waiting_for_pairing()));
  EXPECT_EQ(b->view().code, code_of(*b));

  // A shows B with the very code B shows.
  show_pending(*a);
  auto pending = a->view().pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, b->device_id());
  EXPECT_EQ(pending[0].code, b->view().code);

  // B follows the event stream while it waits, and hears of its approval.
  ASSERT_TRUE(testing::wait_until([&] { return fake.open_event_streams() == 1; }));
  ASSERT_TRUE(approve_pending_device(*a->ctx, b->device_id()));
  EXPECT_EQ(log.with_message("a computer was approved for sync").size(), 1u);
  bool paired = testing::wait_until([&] {
    auto heard = b->ctx->commands.recv_for(100ms);
    return heard.item && *heard.item == SyncRequest::server_event(SyncEventKind::Paired);
  });
  EXPECT_TRUE(paired) << "B's stream did not say it was paired";

  ASSERT_TRUE(acquire_data_key(*b->ctx));
  expect_key_of(*a, *b);
  EXPECT_TRUE(listed_by(*a).empty());
  EXPECT_FALSE(b->store->text("cloud-pairing")) << "the wait outlived the key";
}

// A starts over under a new key. B, which held the old one and has no vault
// key, takes no copy of the new one that it did not ask for: it asks to be
// paired and shows its code, and once A approved it, takes the new key, also
// after a restart in between.
TEST_F(PairingTest, AfterAStartOverElsewhereAComputerThatHadTheKeyIsPairedAgain) {
  auto a = computer();
  auto b = computer();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  ASSERT_FALSE(acquire_data_key(*b->ctx));
  show_pending(*a);
  ASSERT_TRUE(approve_pending_device(*a->ctx, b->device_id()));
  ASSERT_TRUE(acquire_data_key(*b->ctx));

  ASSERT_TRUE(start_under_new_key(*a->ctx, a->ctx->data_key->account, a->ctx->data_key->dek_id));
  EXPECT_EQ(acquire_data_key(*b->ctx), stopped(SyncStop::waiting_for_pairing()));
  EXPECT_EQ(b->view().code, code_of(*b));

  show_pending(*a);
  ASSERT_EQ(a->view().pending.size(), 1u);
  EXPECT_EQ(a->view().pending[0].code, code_of(*b));
  ASSERT_TRUE(approve_pending_device(*a->ctx, b->device_id()));
  // B restarts before it looks again: the wait it kept still counts.
  b->restart(testing::quick_sync_tuning());
  ASSERT_TRUE(acquire_data_key(*b->ctx));
  expect_key_of(*a, *b);
  EXPECT_FALSE(b->store->text("cloud-pairing")) << "the wait outlived the key";
}

// The service lists another key under the waiting computer's id once its
// code was shown (its own, say): the approval seals nothing to it. Nor does
// it seal to a computer whose code was never shown.
TEST_F(PairingTest, AnApprovalSealsOnlyToTheKeyWhoseCodeWasShown) {
  auto a = computer();
  auto b = computer();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  ASSERT_FALSE(acquire_data_key(*b->ctx));
  const std::string sealed_path = "/v1/devices/" + b->device_id() + "/sealed-dek";
  const auto refused = stopped(SyncStop::failed(std::string(kNotTheCodeShown)));

  show_pending(*a);
  fake.script("GET", "/v1/devices/pending",
              canned(200, pending_list(b->device_id(), to_hex(public_key_of(*random_key())))));
  EXPECT_EQ(approve_pending_device(*a->ctx, b->device_id()), refused);
  change_view(*a->ctx, [](SyncView& view) { view.pending.clear(); });
  EXPECT_EQ(approve_pending_device(*a->ctx, b->device_id()), refused);
  EXPECT_EQ(fake.count("PUT", sealed_path), 0u);

  // Listed as it was shown: sealed to B's own key.
  show_pending(*a);
  ASSERT_TRUE(approve_pending_device(*a->ctx, b->device_id()));
  EXPECT_EQ(fake.count("PUT", sealed_path), 1u);
  ASSERT_TRUE(acquire_data_key(*b->ctx));
  expect_key_of(*a, *b);
}

TEST_F(PairingTest, ARejectionNamesTheComputerAsOnePathSegment) {
  auto a = computer();
  auto b = computer();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  ASSERT_FALSE(acquire_data_key(*b->ctx));
  fake.clear_log();
  ASSERT_TRUE(reject_pairing(*a->ctx, b->device_id()));
  EXPECT_EQ(fake.count("DELETE", "/v1/devices/" + b->device_id() + "/pairing"), 1u);
  EXPECT_TRUE(listed_by(*a).empty());

  fake.clear_log();
  EXPECT_EQ(reject_pairing(*a->ctx, "../x"), stopped(SyncStop::failed("../x is not a device id")));
  EXPECT_TRUE(fake.requests().empty()) << "a refused id was sent";
}

TEST_F(PairingTest, AnApprovalSendsNothingItCannotStandBehind) {
  auto a = computer();
  const std::string low_order(64, '0');
  const std::string other_key = to_hex(public_key_of(*random_key()));
  // A list of (id, public key) entries.
  auto list_of = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    Json list = Json::array();
    for (const auto& [id, key] : entries) list.push_back(Json::parse(pending_list(id, key))[0]);
    return list.dump();
  };
  const struct {
    const char* name;
    bool key_held;
    std::string id;       // the computer approved
    std::string pending;  // the list the service gives; none: nothing is asked
    SyncResult<void> outcome;
    std::string shown = {};  // the list the view was made from, when not `pending`
  } cases[] = {
      {"without a data key", false, "d2", "",
       stopped(SyncStop::failed("this computer has no data key to give"))},
      {"an id the service does not list", true, "d2", pending_list("d3", kKey), {}},
      {"an id that is not one segment", true, "../x", pending_list("../x", kKey), {}},
      {"a public key of low order", true, "d2", pending_list("d2", low_order),
       stopped(SyncStop::failed("the public key is not usable"))},
      {"a public key that is not 64 hex digits", true, "d2", pending_list("d2", kKey.substr(1)),
       stopped(SyncStop::failed("a public key is 32 bytes of hex"))},
      // Either row shown would name the same computer (an approval's id is
      // lower-cased): neither code tells which key it would seal to.
      {"an id listed twice, the order swapped once shown", true, "d2",
       list_of({{"d2", std::string(kKey)}, {"d2", other_key}}),
       stopped(SyncStop::failed(std::string(kNotTheCodeShown))),
       list_of({{"d2", other_key}, {"d2", std::string(kKey)}})},
      {"two ids alike but for case", true, "d2", list_of({{"d2", other_key}, {"D2", std::string(kKey)}}),
       stopped(SyncStop::failed(std::string(kNotTheCodeShown)))},
  };
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const DataKey held = *a->ctx->data_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key_held) a->ctx->data_key = held;
    else a->ctx->data_key.reset();
    if (!c.pending.empty()) {
      fake.script("GET", "/v1/devices/pending", canned(200, c.pending));
      // Shown as the service lists it, so that only the key itself is at stake.
      auto listed = read_pending_devices(Json::parse(c.shown.empty() ? c.pending : c.shown));
      ASSERT_TRUE(listed);
      change_view(*a->ctx, [entries = pending_entries(*listed)](SyncView& view) { view.pending = entries; });
    }
    fake.clear_log();
    EXPECT_EQ(approve_pending_device(*a->ctx, c.id), c.outcome);
    if (c.pending.empty()) {
      EXPECT_TRUE(fake.requests().empty());
    }
    for (const auto& r : fake.requests()) EXPECT_NE(r.method, "PUT") << r.path;
  }
}

TEST_F(PairingTest, AnUnreadablePendingListFailsTheApproval) {
  auto a = computer();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  fake.script("GET", "/v1/devices/pending", canned(200, R"([{"id":"d2"}])"));
  EXPECT_EQ(approve_pending_device(*a->ctx, "d2"),
            stopped(SyncStop::failed(
                "the server's answer could not be read: /v1/devices/pending: missing field `name`")));
}

}  // namespace
}  // namespace morvel::cloud
