// Keychain entries as the vault uses them: how entries are named, the three
// kinds of entry, and the backend that picks a kind per secret.
//
//   KeyringBackend backend = keyring_backend(platform::system_keychain());
//   auto entry = backend.entry("log-key");   // "work-log-key" when the account is "work"
//   auto bytes = entry->read();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain.h"

namespace morvel::vault {

using platform::KeychainFailure;
using platform::KeychainResult;

// The entry name of a secret: "<MORVEL_KEYRING_ACCOUNT>-<secret>" when that
// variable is set, valid UTF-8 and not empty, else the secret's name. Reads
// the variable at every call.
std::string keyring_entry_name(const std::string& secret);

// The library key's entry name: MORVEL_KEYRING_ACCOUNT alone under the same
// conditions, else "library-key".
std::string library_key_entry_name();

// True exactly when MORVEL_KEYRING is the single character "0".
bool keyring_switched_off();

// One keychain entry.
class KeyringEntry {
 public:
  virtual ~KeyringEntry() = default;
  // The entry's bytes; nothing when the entry does not exist.
  virtual KeychainResult<std::optional<std::vector<uint8_t>>> read() = 0;
  // Replaces any earlier value.
  virtual KeychainResult<void> keep(std::span<const uint8_t> bytes) = 0;
  // Forgetting an entry that does not exist succeeds.
  virtual KeychainResult<void> forget() = 0;
};

// An item of the keychain, named by its entry name.
class KeychainEntry : public KeyringEntry {
 public:
  KeychainEntry(std::string name, std::shared_ptr<platform::KeychainBackend> keychain)
      : name_(std::move(name)), keychain_(std::move(keychain)) {}
  KeychainResult<std::optional<std::vector<uint8_t>>> read() override { return keychain_->read(name_); }
  KeychainResult<void> keep(std::span<const uint8_t> bytes) override { return keychain_->keep(name_, bytes); }
  KeychainResult<void> forget() override { return keychain_->forget(name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<platform::KeychainBackend> keychain_;
};

// The keychain switched off: reads and keeps fail with "the keyring is
// switched off" (as a keychain that is not there), forgets do nothing.
class KeyringOff final : public KeyringEntry {
 public:
  KeychainResult<std::optional<std::vector<uint8_t>>> read() override;
  KeychainResult<void> keep(std::span<const uint8_t> bytes) override;
  KeychainResult<void> forget() override { return {}; }
};

// The library key's item, named by `library_key_entry_name` when made.
class LibraryKeyEntry final : public KeychainEntry {
 public:
  explicit LibraryKeyEntry(std::shared_ptr<platform::KeychainBackend> keychain)
      : KeychainEntry(library_key_entry_name(), std::move(keychain)) {}
};

// Gives each secret its entry. Whether the keychain is off is decided once,
// when the backend is made, and kept.
class KeyringBackend {
 public:
  KeyringBackend(bool off, std::shared_ptr<platform::KeychainBackend> keychain)
      : off_(off), keychain_(std::move(keychain)) {}
  std::unique_ptr<KeyringEntry> entry(const std::string& secret) const;
  bool off() const { return off_; }

 private:
  bool off_;
  std::shared_ptr<platform::KeychainBackend> keychain_;
};

// A backend over `keychain` that reads MORVEL_KEYRING now.
KeyringBackend keyring_backend(std::shared_ptr<platform::KeychainBackend> keychain);

// The library key's entry: `KeyringOff` when MORVEL_KEYRING is "0" now, else
// a `LibraryKeyEntry`.
std::unique_ptr<KeyringEntry> library_key_entry(std::shared_ptr<platform::KeychainBackend> keychain);

}  // namespace morvel::vault
