#include "vault/keyring.h"

#include <stdlib.h>

#include <string_view>

namespace morvel::vault {
namespace {

constexpr const char* kSwitchedOff = "the keyring is switched off";

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> keyring_account() {
  const char* value = getenv("MORVEL_KEYRING_ACCOUNT");
  if (!value || !*value || !valid_utf8(value)) return std::nullopt;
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
  if (keyring_switched_off()) return std::make_unique<KeyringOff>();
  return std::make_unique<LibraryKeyEntry>(std::move(keychain));
}

}  // namespace morvel::vault
