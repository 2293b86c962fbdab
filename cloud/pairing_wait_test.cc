// This computer's record of its wait to be paired: its kept form, and a
// store that refuses to keep it.
#include "cloud/pairing_wait.h"

#include <gtest/gtest.h>

#include "cloud/data_key.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;

TEST(PairingWaitRecord, ReadsBackWhatWasKeptAndNothingElse) {
  const PairingWait wait{"acc-\"1\"", "dev-1"};
  EXPECT_EQ(read_pairing_wait(pairing_wait_json(wait)), wait);
  for (std::string_view text : {"", "{", "[]", R"({"account":"a"})", R"({"account":"a","device":1})"}) {
    EXPECT_EQ(read_pairing_wait(text), std::nullopt) << text;
  }
}

// B held the account's key and waits to be paired again after A started
// over: the wait counts for as long as the agent runs, so the approval is
// taken, and the refusal is logged.
TEST(PairingWaitRecord, AStoreThatRefusesToKeepItLeavesTheWaitInMemory) {
  CloudLogCapture log;
  FakeCloud fake;
  fake.add_account(kEmail);
  SyncComputer a(fake, kEmail), b(fake, kEmail);
  ASSERT_TRUE(acquire_data_key(*a.ctx));
  ASSERT_FALSE(acquire_data_key(*b.ctx));
  testing::approve_as_listed(a, b);
  ASSERT_TRUE(acquire_data_key(*b.ctx));

  ASSERT_TRUE(start_under_new_key(*a.ctx, a.ctx->data_key->account, a.ctx->data_key->dek_id));
  b.store->refuse_keep("cloud-pairing");
  ASSERT_EQ(acquire_data_key(*b.ctx), stopped(SyncStop::waiting_for_pairing()));
  auto warned = log.with_message("the request to be paired could not be kept; it lasts until Morvel quits");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "the keychain refused");

  testing::approve_as_listed(a, b);
  ASSERT_TRUE(acquire_data_key(*b.ctx));
  EXPECT_EQ(b.ctx->data_key->key, a.ctx->data_key->key);
  EXPECT_FALSE(b.ctx->pairing_wait);
}

}  // namespace
}  // namespace morvel::cloud
