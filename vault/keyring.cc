/*
 * Names keychain entries from environment variables. It also picks, per secret, either a real
 * keychain item or an entry that fails every read and keep.
 */
#include "vault/keyring.h"

#include <stdlib.h>

#include <string_view>

#include "core/utf8.h"

namespace morvel::vault {
namespace {

constexpr const char* kSwitchedOff = "the keyring is switched off";

std::optional<std::string> keyring_account() {
  const char* value = getenv("MORVEL_KEYRING_ACCOUNT");
  // Unset, empty or invalid UTF-8 all count as no account, so both names fall back to their
  // defaults.
  if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string keyring_entry_name(const std::string& secret) {
  if (auto account = keyring_account()) return *account + "-" + secret;
  return secret;
}

std::string library_key_entry_name() { return keyring_account().value_or("library-key"); }

bool keyring_switched_off() {
  const char* value = getenv("MORVEL_KEYRING");
  return value && std::string_view(value) == "0";
}

KeychainResult<std::optional<std::vector<uint8_t>>> KeyringOff::read() {
  // The true flag marks the failure as an unreachable keychain rather than an error from a
  // keychain that answered.
  return std::unexpected(KeychainFailure{Error(kSwitchedOff), true});
}

KeychainResult<void> KeyringOff::keep(std::span<const uint8_t>) {
  return std::unexpected(KeychainFailure{Error(kSwitchedOff), true});
}

std::unique_ptr<KeyringEntry> KeyringBackend::entry(const std::string& secret) const {
  if (off_) return std::make_unique<KeyringOff>();
  return std::make_unique<KeychainEntry>(keyring_entry_name(secret), keychain_);
}

KeyringBackend keyring_backend(std::shared_ptr<platform::KeychainBackend> keychain) {
  return KeyringBackend(keyring_switched_off(), std::move(keychain));
}

std::unique_ptr<KeyringEntry> library_key_entry(std::shared_ptr<platform::KeychainBackend> keychain) {
  // Unlike KeyringBackend, this reads MORVEL_KEYRING at every call, so the answer follows the
  // variable's current value.
  if (keyring_switched_off()) return std::make_unique<KeyringOff>();
  return std::make_unique<LibraryKeyEntry>(std::move(keychain));
}

}  // namespace morvel::vault
