/*
 * Tests load_library_key, index_beside and forget_all_keys in a temporary folder against a
 * FakeKeychain whose read, keep and forget behaviours each test scripts. MORVEL_KEYRING and
 * MORVEL_KEYRING_ACCOUNT are cleared for every test. The fixture's load() passes the current
 * folder, index state and keychain. Each test then checks where the key ended up (the
 * "library-key" entry or library.key), whether it is new, the derived keys, and the exact log
 * messages and error texts. ForgetAllKeysTest reuses the fixture and fills both the keychain and
 * the folder with the six secrets before forgetting them.
 */
#include "vault/library_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "platform/testing/fake_keychain.h"
#include "vault/test_support.h"
#include "vault/vault_store.h"

namespace morvel::vault {
namespace {

using morvel::testing::TempDir;
using platform::testing::FakeKeychain;
using testing::field;
using testing::LogCapture;
using testing::mode_of;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::write_bytes;
using Mode = FakeKeychain::Mode;

// These texts are compared verbatim with what the loader logs, so any change of wording there must
// be made here too.
constexpr const char* kMoved = "the library key moved from its file into the keyring";
constexpr const char* kNoKeyring = "no keyring to keep the library key in";
constexpr const char* kWouldNotTake = "the keyring would not take the library key";
constexpr const char* kInAFile =
    "the library key is in a file only this account can read, because there is no keyring; other accounts "
    "cannot read the library, programs running as this account can";

class LibraryKeyTest : public ::testing::Test {
 protected:
  // Both variables start unset, so a value in the shell running the tests cannot switch the
  // keyring off or rename the entry; tests that need a value set one in their own scope.
  ScopedEnv keyring_{"MORVEL_KEYRING", std::nullopt};
  ScopedEnv account_{"MORVEL_KEYRING_ACCOUNT", std::nullopt};
  TempDir dir_;
  // The folder is not made here, so a failing load can be shown to leave no folder behind.
  std::string folder_ = (dir_.path() / "index" / "folder").string();
  std::string key_file_ = folder_ + "/library.key";
  // load() reads this member when it is called, so a test may swap in FakeKeychain::refusing() or
  // a freshly scripted fake first.
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  // With None, an unreachable keychain falls back to a new key file; tests set Exists to show that
  // the load stops instead.
  IndexBeside index_ = IndexBeside::None;
  LogCapture log_;

  Result<LibraryKeys> load() { return load_library_key(folder_, index_, keychain_); }
  // The folder is made first so the file lands exactly where the loader looks for it.
  void put_key_file(const Bytes& bytes) {
    std::filesystem::create_directories(folder_);
    write_bytes(key_file_, bytes);
  }
};

TEST_F(LibraryKeyTest, FirstStartWithAKeychainKeepsANewKeyThere) {
  // A first start over an empty keychain makes a 32-byte key, keeps it only in the entry, writes
  // no file and logs nothing.
  auto first = load();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->kept_in, KeptIn::keychain());
  EXPECT_EQ(keychain_->items.at("library-key").size(), 32u);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_TRUE(log_.events().empty());

  // The second load finds the entry, so the key is not new and both derived keys match the first
  // ones.
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_new);
  EXPECT_EQ(second->index, first->index);
  EXPECT_EQ(second->thumbnails, first->thumbnails);
}

TEST_F(LibraryKeyTest, SwitchedOffKeyringKeepsTheKeyInAFile) {
  // "0" switches the keyring off: the keychain is never read or written (reads plus keeps stay 0),
  // and the new key goes to a 0600 file with two warnings.
  ScopedEnv off("MORVEL_KEYRING", "0");
  auto first = load();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->kept_in, KeptIn::file(key_file_));
  EXPECT_EQ(read_bytes(key_file_).size(), 32u);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  auto events = log_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, kNoKeyring);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(field(events[0], "error"), "the keyring is switched off");
  EXPECT_EQ(events[1].message, kInAFile);
  EXPECT_EQ(events[1].level, LogLevel::Warn);
  EXPECT_EQ(field(events[1], "file"), key_file_);
  EXPECT_EQ(keychain_->reads + keychain_->keeps, 0);

  // Reading an existing key file back while switched off logs nothing; the warnings come only when
  // the file is made.
  log_.clear();
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_new);
  EXPECT_EQ(second->kept_in, KeptIn::file(key_file_));
  EXPECT_EQ(second->index, first->index);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LibraryKeyTest, OtherValuesLeaveTheKeyringOn) {
  // Only the exact value "0" switches off: "00", empty, "off" and "1" all keep the key in the
  // keychain. The items are cleared each round, so every round makes a new entry.
  for (const char* value : {"00", "", "off", "1"}) {
    ScopedEnv env("MORVEL_KEYRING", value);
    keychain_->items.clear();
    auto keys = load();
    ASSERT_TRUE(keys) << value;
    EXPECT_EQ(keys->kept_in, KeptIn::keychain()) << value;
  }
  EXPECT_FALSE(std::filesystem::exists(key_file_));
}

TEST_F(LibraryKeyTest, NoKeychainOnTheMachineActsAsSwitchedOff) {
  // refusing() stands for a machine with no session bus. With no index beside it, this falls back
  // to a file, logs like a switched-off keyring, and names the cause in the first event's error
  // field.
  keychain_ = FakeKeychain::refusing();
  auto keys = load();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->kept_in, KeptIn::file(key_file_));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{kNoKeyring, kInAFile}));
  EXPECT_EQ(field(log_.events()[0], "error"), "there is no session bus");
}

// Started outside the user's session, the keychain cannot be reached: that
// is no proof it holds no key. Over an existing index nothing new is made.
TEST_F(LibraryKeyTest, UnreachableKeychainOverAnExistingIndexStopsWithoutANewKey) {
  // The same refusing keychain over an existing index must fail with one combined text. Nothing is
  // kept, no folder is made and no event is logged.
  keychain_ = FakeKeychain::refusing();
  index_ = IndexBeside::Exists;
  auto keys = load();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(),
            "the library key could not be reached: no keyring answered and there is no key file at " + key_file_ +
                "; start the agent inside your login session so it can reach the keyring, or with MORVEL_KEYRING=0 "
                "to keep the key in a file: there is no session bus");
  EXPECT_EQ(keychain_->keeps, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_TRUE(log_.events().empty());

  // Switched off on purpose, the key file is the key's only home: its absence
  // means the key is gone, and a new one is made as for a lost key.
  ScopedEnv off("MORVEL_KEYRING", "0");
  // Still refusing and still with an index, but switched off on purpose: the absent file now
  // counts as a lost key, and a new one is made.
  auto made = load();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->is_new);
  EXPECT_EQ(made->kept_in, KeptIn::file(key_file_));
}

// A missing file and a zero-byte file both count as no index; a single byte is enough to count as
// one.
TEST(IndexBesideTest, OnlyAnIndexWithBytesCounts) {
  TempDir dir;
  EXPECT_EQ(index_beside(dir.file("none.db")), IndexBeside::None);
  write_bytes(dir.file("empty.db"), {});
  EXPECT_EQ(index_beside(dir.file("empty.db")), IndexBeside::None);
  write_bytes(dir.file("index.db"), {1});
  EXPECT_EQ(index_beside(dir.file("index.db")), IndexBeside::Exists);
}

TEST_F(LibraryKeyTest, KeychainThatWillNotTakeTheKeySendsItToTheFile) {
  // When the keychain fails to keep a new key, the key goes to the file. The log records the
  // keychain's error under kWouldNotTake and then kInAFile.
  keychain_->keep_mode = Mode::failing;
  auto keys = load();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->is_new);
  EXPECT_EQ(keys->kept_in, KeptIn::file(key_file_));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{kWouldNotTake, kInAFile}));
  EXPECT_EQ(field(log_.events()[0], "error"), "the keychain broke");
}

TEST_F(LibraryKeyTest, FileMovesIntoTheKeychainOnce) {
  std::optional<LibraryKeys> before;
  {
    // The first load, switched off, leaves the key in a file; the scope ends so the next load has
    // the keyring on.
    ScopedEnv off("MORVEL_KEYRING", "0");
    before = load().value();
  }
  Bytes file_key = read_bytes(key_file_);
  log_.clear();

  // With the keyring on, the file's exact bytes move into the entry and the file is removed. The
  // derived keys stay the same, and one Info event, kMoved, is logged.
  auto moved = load();
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->is_new);
  EXPECT_EQ(moved->kept_in, KeptIn::keychain());
  EXPECT_EQ(moved->index, before->index);
  EXPECT_EQ(moved->thumbnails, before->thumbnails);
  EXPECT_EQ(keychain_->items.at("library-key"), file_key);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  ASSERT_EQ(log_.events().size(), 1u);
  EXPECT_EQ(log_.events()[0].message, kMoved);
  EXPECT_EQ(log_.events()[0].level, LogLevel::Info);

  // From then on the entry alone is used, and nothing more is logged.
  log_.clear();
  EXPECT_EQ(load()->index, before->index);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LibraryKeyTest, FileStaysWhenTheKeychainDoesNotGiveTheKeyBack) {
  // The file holds 32 bytes of 7, while a differing read-back returns 32 bytes of 8.
  Bytes key(32, 7);
  struct Case {
    const char* name;
    std::function<void(FakeKeychain&)> script;
  };
  // Four ways a move cannot be confirmed: keep fails, the entry reads back different, the first
  // read fails, or no keychain answers. In each case the file stays, its key is used as not new,
  // and nothing is logged.
  const Case cases[] = {
      {"keep fails", [](FakeKeychain& k) { k.keep_mode = Mode::failing; }},
      {"read back differs", [](FakeKeychain& k) { k.read_override = Bytes(32, 8); }},
      {"first read fails", [](FakeKeychain& k) { k.read_mode = Mode::failing; }},
      {"no keychain", [](FakeKeychain& k) { k.read_mode = k.keep_mode = Mode::refusing; }},
  };
  // Only .index is compared below, and the test expects it to be the same whichever KeptIn is
  // passed.
  auto expected = derive_library_keys(key, KeptIn::keychain(), false).value();
  for (const auto& c : cases) {
    // A fresh fake for every case, so no entry or mode carries over from the case before.
    keychain_ = std::make_shared<FakeKeychain>();
    c.script(*keychain_);
    put_key_file(key);
    log_.clear();
    auto keys = load();
    ASSERT_TRUE(keys) << c.name;
    EXPECT_EQ(keys->kept_in, KeptIn::file(key_file_)) << c.name;
    EXPECT_FALSE(keys->is_new) << c.name;
    EXPECT_EQ(keys->index, expected.index) << c.name;
    EXPECT_EQ(read_bytes(key_file_), key) << c.name;
    EXPECT_TRUE(log_.events().empty()) << c.name;
    // Whatever the entry holds now must not win over the file next time.
    auto next = load();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->index, expected.index) << c.name;
  }
}

// An entry and a file with different keys: the entry's key is used, and the file is left byte for
// byte as it was, with nothing logged.
TEST_F(LibraryKeyTest, KeychainEntryWinsOverAStaleFile) {
  Bytes entry_key(32, 1), file_key(32, 2);
  keychain_->items["library-key"] = entry_key;
  put_key_file(file_key);
  auto keys = load();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->kept_in, KeptIn::keychain());
  EXPECT_EQ(keys->index, derive_library_keys(entry_key, KeptIn::keychain(), false)->index);
  EXPECT_EQ(read_bytes(key_file_), file_key);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LibraryKeyTest, ShortKeyFileMovesAndThenKeepsFailing) {
  // A 31-byte file is moved into the keychain before its length is checked. The first load
  // therefore logs kMoved, removes the file and then fails. The second load reads the same short
  // entry and fails with the same text.
  put_key_file(Bytes(31, 3));
  for (int start = 0; start < 2; ++start) {
    auto keys = load();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "the library key is 31 bytes, not 32");
  }
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_EQ(keychain_->items.at("library-key"), Bytes(31, 3));
  EXPECT_EQ(log_.messages(), std::vector<std::string>{kMoved});
}

// Without the account variable, two folders share the one "library-key" entry and so derive the
// same keys. With it set to "work", the entry is named "work", and a new, different key is made.
TEST_F(LibraryKeyTest, AccountVariableNamesTheEntry) {
  std::string other_folder = (dir_.path() / "second").string();
  auto shared_a = load().value();
  auto shared_b = load_library_key(other_folder, IndexBeside::None, keychain_).value();
  EXPECT_EQ(shared_a.index, shared_b.index);  // one "library-key" entry for both

  ScopedEnv account("MORVEL_KEYRING_ACCOUNT", "work");
  auto work = load_library_key(other_folder, IndexBeside::None, keychain_).value();
  EXPECT_TRUE(work.is_new);
  EXPECT_EQ(keychain_->items.count("work"), 1u);
  EXPECT_NE(work.index, shared_a.index);
}

// A failing keychain or an unreadable key file must never lead to a new key:
// a new key sets the whole index aside at the next start.
TEST_F(LibraryKeyTest, FailingKeychainWithNoFileStopsWithoutANewKey) {
  // A keychain read that fails outright, with no file to fall back on, is an error prefixed with
  // what was being read. No key is kept and no folder is made.
  keychain_->read_mode = Mode::failing;
  auto keys = load();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "reading the library key from the keyring: the keychain broke");
  EXPECT_EQ(keychain_->keeps, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LibraryKeyTest, UnreadableKeyFileStopsWithoutANewKey) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string cause;
  };
  std::string file_folder = (dir_.path() / "plain").string();
  // The key file as a directory gives "Is a directory". The folder as a plain file gives "Not a
  // directory" on the path beneath it. Neither case may lead to a new key.
  const Case cases[] = {
      {"key file is a folder", [&] { std::filesystem::create_directories(key_file_); }, key_file_,
       "Is a directory"},
      {"folder is a file", [&] { write_bytes(file_folder, {1}); }, file_folder + "/library.key",
       "Not a directory"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Each case loads from the folder holding its own path, since the second case uses a folder
    // other than the fixture's.
    std::string folder = std::filesystem::path(c.path).parent_path().string();
    auto keys = load_library_key(folder, IndexBeside::None, keychain_);
    ASSERT_FALSE(keys) << c.name;
    EXPECT_EQ(keys.error().text(), "reading the library key from " + c.path + ": " + c.cause) << c.name;
  }
  EXPECT_EQ(keychain_->keeps, 0);
  EXPECT_TRUE(keychain_->items.empty());
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LibraryKeyTest, NewKeyFileNeverReplacesAnotherOne) {
  // A dangling link reads as no file, but something is there: no new key
  // may be written through or over it.
  ScopedEnv off("MORVEL_KEYRING", "0");
  std::filesystem::create_directories(folder_);
  std::string target = (dir_.path() / "target").string();
  // The link points at a target that does not exist. Creating the key file by hard link fails with
  // "File exists", and the target is never created.
  ASSERT_EQ(::symlink(target.c_str(), key_file_.c_str()), 0);
  auto keys = load();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "writing " + key_file_ + ": File exists");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LibraryKeyTest, FolderThatCannotBeMadeIsTheBareError) {
  // Nothing can be made under /proc, even by root, and nothing is there.
  ScopedEnv off("MORVEL_KEYRING", "0");
  // Creating a folder under /proc fails. The error is expected to come back with no causes
  // attached.
  auto keys = load_library_key("/proc/self/morvel-no-such-folder", IndexBeside::None, keychain_);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().causes().empty()) << keys.error().text();
}

class ForgetAllKeysTest : public LibraryKeyTest {
 protected:
  // The same six names that forget_all_keys removes. store_everything gives each one both a
  // keychain entry and a "<name>.secret" file, after a load() has made the library-key entry.
  const std::vector<std::string> secrets_{"cloud-session", "cloud-device", "cloud-dek",
                                          "cloud-pairing", "cloud-dek-start", "log-key"};
  void store_everything() {
    ASSERT_TRUE(load());
    std::filesystem::create_directories(folder_);
    for (const auto& name : secrets_) {
      keychain_->items[name] = Bytes{1};
      write_bytes(folder_ + "/" + name + ".secret", Bytes{1});
    }
  }
  bool any_secret_left() {
    for (const auto& name : secrets_) {
      if (keychain_->items.count(name) || std::filesystem::exists(folder_ + "/" + name + ".secret")) return true;
    }
    return false;
  }
};

TEST_F(ForgetAllKeysTest, NothingStoredSucceeds) {
  // Forgetting when nothing is stored succeeds. Switched off, even a refusing keychain succeeds,
  // because it is never reached.
  EXPECT_TRUE(forget_all_keys(folder_, keychain_));
  ScopedEnv off("MORVEL_KEYRING", "0");
  EXPECT_TRUE(forget_all_keys(folder_, keychain_));
  EXPECT_TRUE(forget_all_keys(folder_, FakeKeychain::refusing()));  // switched off: nothing to reach
}

// Run outside the user's session the keychain cannot be reached: the keys
// may still be in it, so forgetting them has failed, and says why.
TEST_F(ForgetAllKeysTest, AnUnreachableKeychainIsAFailure) {
  store_everything();
  // With the keyring on, a refusing keychain fails on the library key first, yet every secret file
  // is still removed.
  auto forgotten = forget_all_keys(folder_, FakeKeychain::refusing());
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(),
            "removing the library key from the keyring: the keyring could not be reached: there is no session bus");
  // What could be reached is gone all the same.
  for (const auto& name : secrets_) EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + name + ".secret")) << name;
}

TEST_F(ForgetAllKeysTest, RemovesEveryKeyAndSecret) {
  // The key file, every entry and every secret file are removed, with nothing logged.
  store_everything();
  put_key_file(Bytes(32, 4));
  ASSERT_TRUE(forget_all_keys(folder_, keychain_));
  EXPECT_TRUE(keychain_->items.empty());
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_FALSE(any_secret_left());
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(ForgetAllKeysTest, UndeletableKeyFileStillForgetsTheSecrets) {
  store_everything();
  // A non-empty directory at the key file's place makes its removal fail with "Is a directory".
  // The test expects the library-key entry to remain while every secret is gone.
  std::filesystem::create_directories(key_file_ + "/inner");
  auto forgotten = forget_all_keys(folder_, keychain_);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(), "removing " + key_file_ + ": Is a directory");
  EXPECT_EQ(keychain_->items.count("library-key"), 1u);
  EXPECT_FALSE(any_secret_left());
}

TEST_F(ForgetAllKeysTest, FailingKeychainIsReportedFirstAndTheRestStillRuns) {
  store_everything();
  // A keychain whose forget fails is the error reported, while the secret files are still removed
  // after it.
  keychain_->forget_mode = Mode::failing;
  auto forgotten = forget_all_keys(folder_, keychain_);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().text(), "removing the library key from the keyring: the keychain broke");
  for (const auto& name : secrets_) EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + name + ".secret")) << name;
}

}  // namespace
}  // namespace morvel::vault
