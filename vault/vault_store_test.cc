/*
 * Tests for the vault store, which keeps named secrets in a keychain or in owner-only files under
 * a folder. Each test builds a store with new_vault_store on a fresh folder and a fake keychain
 * whose modes and counters it sets and reads. It then checks three things: where keep, read and
 * forget put or find the bytes, which warnings reach the log, and which error texts come back.
 */
#include "vault/vault_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "platform/testing/fake_keychain.h"
#include "vault/test_support.h"

namespace morvel::vault {
namespace {

using morvel::testing::TempDir;
using platform::testing::FakeKeychain;
using testing::LogCapture;
using testing::mode_of;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::write_bytes;

// The secret bytes that every test keeps and compares.
const Bytes kDek{1, 2, 3, 4};

// Members are built in declaration order: both environment variables are unset first, then the
// temporary folder is made. folder_ names "lib" inside it but does not create it, so tests can
// check whether the store makes the folder.
class VaultStoreTest : public ::testing::Test {
 protected:
  ScopedEnv keyring_{"MORVEL_KEYRING", std::nullopt};
  ScopedEnv account_{"MORVEL_KEYRING_ACCOUNT", std::nullopt};
  TempDir dir_;
  std::string folder_ = (dir_.path() / "lib").string();
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  LogCapture log_;
  // The fallback path a store uses for a name: the folder, the name, then ".secret".
  std::string secret_file(const std::string& name) { return folder_ + "/" + name + ".secret"; }
};

TEST_F(VaultStoreTest, SwitchedOffKeepsOwnerOnlyFiles) {
  std::shared_ptr<VaultStore> store;
  {
    // The switch is set only while the store is built, so the store must read it then and keep its
    // choice after the variable is restored.
    ScopedEnv off("MORVEL_KEYRING", "0");
    store = new_vault_store(folder_, keychain_);
  }
  ASSERT_TRUE(store->keep("cloud-dek", kDek));
  EXPECT_EQ(read_bytes(secret_file("cloud-dek")), kDek);
  // 0600 is read and write for the owner only.
  EXPECT_EQ(mode_of(secret_file("cloud-dek")), 0600u);
  auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "morvel_vault");
  EXPECT_EQ(events[0].message, "no keyring for a secret, keeping it in a file only this account can read");
  EXPECT_EQ(testing::field(events[0], "secret"), "cloud-dek");
  EXPECT_EQ(testing::field(events[0], "error"), "the keyring is switched off");

  EXPECT_EQ(store->read("cloud-dek").value(), kDek);
  ASSERT_TRUE(store->forget("cloud-dek"));
  EXPECT_FALSE(std::filesystem::exists(secret_file("cloud-dek")));
  EXPECT_EQ(store->read("cloud-dek").value(), std::nullopt);
  // When switched off, the keychain is never read or written, not even to look for an older copy.
  EXPECT_EQ(keychain_->reads + keychain_->keeps, 0);
}

TEST_F(VaultStoreTest, RefusingKeychainFallsBackToTheFile) {
  auto store = new_vault_store(folder_, FakeKeychain::refusing());
  ASSERT_TRUE(store->keep("log-key", kDek));
  // The keychain's own refusal text becomes the log's "error" field.
  EXPECT_EQ(testing::field(log_.events().at(0), "error"), "there is no session bus");
  EXPECT_EQ(store->read("log-key").value(), kDek);
  // The file goes; the keychain, which may hold an older copy, could not be
  // asked, and forgetting says so.
  auto forgotten = store->forget("log-key");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(), "there is no session bus");
  EXPECT_FALSE(std::filesystem::exists(secret_file("log-key")));
  EXPECT_EQ(store->read("log-key").value(), std::nullopt);
}

// A file left by an earlier fallback is deleted once the keychain accepts the secret, and a clean
// keychain keep logs nothing.
TEST_F(VaultStoreTest, KeychainKeepRemovesAStaleFile) {
  std::filesystem::create_directories(folder_);
  write_bytes(secret_file("cloud-session"), {9});
  auto store = new_vault_store(folder_, keychain_);
  ASSERT_TRUE(store->keep("cloud-session", kDek));
  EXPECT_FALSE(std::filesystem::exists(secret_file("cloud-session")));
  EXPECT_EQ(keychain_->items.at("cloud-session"), kDek);
  EXPECT_EQ(store->read("cloud-session").value(), kDek);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(VaultStoreTest, AccountNamesTheEntryButNotTheFile) {
  ScopedEnv account("MORVEL_KEYRING_ACCOUNT", "work");
  auto store = new_vault_store(folder_, keychain_);
  ASSERT_TRUE(store->keep("log-key", kDek));
  // The account becomes a "work-" prefix on the keychain entry.
  EXPECT_EQ(keychain_->items.count("work-log-key"), 1u);
  keychain_->keep_mode = FakeKeychain::Mode::failing;
  ASSERT_TRUE(store->keep("cloud-dek", kDek));
  // The fallback file keeps the bare name, without the account prefix.
  EXPECT_TRUE(std::filesystem::exists(secret_file("cloud-dek")));
}

TEST_F(VaultStoreTest, FailingReadFallsBackToTheFileSilently) {
  std::filesystem::create_directories(folder_);
  write_bytes(secret_file("cloud-device"), kDek);
  keychain_->read_mode = FakeKeychain::Mode::failing;
  auto store = new_vault_store(folder_, keychain_);
  EXPECT_EQ(store->read("cloud-device").value(), kDek);
  // A failing keychain read falls through to the file with no log event, unlike a failing keep.
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(VaultStoreTest, NothingStoredReadsAsNoneAndForgetsCleanly) {
  auto store = new_vault_store(folder_, keychain_);
  EXPECT_EQ(store->read("cloud-dek").value(), std::nullopt);
  EXPECT_TRUE(store->forget("cloud-dek"));
  // Reading and forgetting a missing secret never creates the folder.
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(VaultStoreTest, SecretFileThatIsAFolder) {
  std::filesystem::create_directories(secret_file("cloud-dek") + "/inner");
  keychain_->items["cloud-dek"] = kDek;
  auto store = new_vault_store(folder_, keychain_);
  // The keychain answers first, so the folder is never reached.
  EXPECT_EQ(store->read("cloud-dek").value(), kDek);
  keychain_->items.clear();
  auto read = store->read("cloud-dek");
  ASSERT_FALSE(read);
  // Once the keychain is empty, the read reaches the path, and the file system's error comes back
  // with "reading" and the path in front.
  EXPECT_EQ(read.error().text(), "reading " + secret_file("cloud-dek") + ": Is a directory");

  keychain_->items["cloud-dek"] = kDek;
  auto forgotten = store->forget("cloud-dek");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(), "removing " + secret_file("cloud-dek") + ": Is a directory");
  // The file is removed before the keychain is asked: the removal fails, so the keychain entry
  // stays and forget is never called on it.
  EXPECT_EQ(keychain_->items.count("cloud-dek"), 1u);
  EXPECT_EQ(keychain_->forgets, 0);
}

TEST_F(VaultStoreTest, UnwritableFolderAndFailingForget) {
  std::filesystem::create_directories(dir_.path());
  write_bytes(folder_, {1});  // the store's folder is a plain file
  keychain_->keep_mode = FakeKeychain::Mode::failing;
  auto store = new_vault_store(folder_, keychain_);
  auto kept = store->keep("cloud-dek", kDek);
  // A plain file where the folder should be makes the fallback write fail after the keychain has
  // already failed.
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().causes().size(), 0u);  // the bare I/O error

  std::filesystem::remove(folder_);
  // Once the blocking file is gone, the only failure left is the keychain's forget, and its text
  // is what forget returns.
  keychain_->forget_mode = FakeKeychain::Mode::failing;
  auto forgotten = store->forget("cloud-dek");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(), "the keychain broke");
}

TEST_F(VaultStoreTest, NamesThatWouldLeaveTheFolderAreRefused) {
  auto store = new_vault_store(folder_, keychain_);
  // In order: a parent step, a slash, the empty name, a leading dot and upper case. Each call must
  // refuse them all.
  for (std::string name : {"../escape", "a/b", "", ".hidden", "UPPER"}) {
    EXPECT_FALSE(store->keep(name, kDek)) << name;
    EXPECT_FALSE(store->read(name)) << name;
    EXPECT_FALSE(store->forget(name)) << name;
  }
  // Refusal happens before any keychain call and before any path is built outside the folder.
  EXPECT_EQ(keychain_->keeps, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.secret"));
}

// An empty folder string becomes ".".
TEST(VaultStore, EmptyFolderMeansHere) { EXPECT_EQ(new_vault_store("", std::make_shared<FakeKeychain>())->folder(), "."); }

}  // namespace
}  // namespace morvel::vault
