/*
 * Tests entry naming and the MORVEL_KEYRING switch, setting the variables per case. A fake
 * keychain's read counter shows whether an entry reached the keychain at all.
 */
#include "vault/keyring.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_keychain.h"
#include "vault/test_support.h"

namespace morvel::vault {
namespace {

using testing::ScopedEnv;

struct NameCase {
  std::optional<std::string> account;
  std::string log_key_entry;
  std::string library_entry;
};

TEST(EntryNames, FollowTheAccountVariableAtEveryCall) {
  // An empty value and each malformed byte sequence must give the same names as an unset variable.
  const NameCase cases[] = {
      {std::nullopt, "log-key", "library-key"},
      {"", "log-key", "library-key"},
      {"work", "work-log-key", "work"},
      {"h\xc3\xa9", "h\xc3\xa9-log-key", "h\xc3\xa9"},
      {"bad\xff", "log-key", "library-key"},      // not UTF-8: counts as unset
      {"\xc0\xaf", "log-key", "library-key"},     // overlong form
      {"\xed\xa0\x80", "log-key", "library-key"}, // surrogate
  };
  for (const auto& c : cases) {
    ScopedEnv env("MORVEL_KEYRING_ACCOUNT", c.account);
    EXPECT_EQ(keyring_entry_name("log-key"), c.log_key_entry) << c.account.value_or("<unset>");
    EXPECT_EQ(library_key_entry_name(), c.library_entry) << c.account.value_or("<unset>");
  }
}

TEST(Keyring, OnlyASingleZeroSwitchesItOff) {
  // Near misses such as two zeros, a trailing space or an empty value must leave the keyring on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0", true}, {"00", false}, {"", false}, {"off", false}, {"0 ", false}, {std::nullopt, false}};
  for (const auto& [value, off] : cases) {
    ScopedEnv env("MORVEL_KEYRING", value);
    EXPECT_EQ(keyring_switched_off(), off) << value.value_or("<unset>");
    auto keychain = std::make_shared<platform::testing::FakeKeychain>();
    auto entry = keyring_backend(keychain).entry("log-key");
    (void)entry->read();
    // An entry from a switched-off backend must never reach the keychain, so the fake counts no
    // reads; an entry from an active backend reads once.
    EXPECT_EQ(keychain->reads, off ? 0 : 1);
  }
}

TEST(Keyring, SwitchedOffFailsReadsAndKeepsAndForgetsNothing) {
  KeyringOff off;
  auto read = off.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().error.text(), "the keyring is switched off");
  EXPECT_TRUE(read.error().unavailable);
  std::vector<uint8_t> bytes{1, 2};
  auto kept = off.keep(bytes);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().error.text(), "the keyring is switched off");
  // Forgetting while switched off succeeds and does nothing, unlike reads and keeps.
  EXPECT_TRUE(off.forget());
}

TEST(Keyring, BackendKeepsTheSwitchItWasMadeWith) {
  auto keychain = std::make_shared<platform::testing::FakeKeychain>();
  std::optional<KeyringBackend> backend;
  {
    ScopedEnv env("MORVEL_KEYRING", "0");
    // Made while the variable is 0; the read runs after the block has ended, so the backend must
    // still act as off.
    backend = keyring_backend(keychain);
  }
  EXPECT_FALSE(backend->entry("cloud-dek")->read());
  EXPECT_EQ(keychain->reads, 0);
}

}  // namespace
}  // namespace morvel::vault
