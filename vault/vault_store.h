// `VaultStore`: the secret store over the keychain, with an owner-only file
// "<name>.secret" in the index's folder as the fallback home.
//
//   auto store = new_vault_store("/Users/me/Library/Morvel");
//   store->keep("cloud-dek", dek);   // keychain, or cloud-dek.secret when it refuses
//
// A store holds no mutable state and takes no lock: any thread may use it.
#pragma once

#include <memory>
#include <string>

#include "platform/keychain.h"
#include "vault/keyring.h"
#include "vault/secret_store.h"

namespace morvel::vault {

class VaultStore final : public SecretStore {
 public:
  VaultStore(std::string folder, KeyringBackend backend);

  // The keychain entry first; when it has no entry or cannot be read, the
  // secret's file; nothing when neither holds it.
  Result<std::optional<Bytes>> read_secret(const std::string& name) const;
  // Into the keychain (then a stale file is removed); when the keychain
  // refuses, into the secret's file, with a warning.
  Result<void> store_secret(const std::string& name, std::span<const uint8_t> bytes) const;
  // The file first, then the entry; forgetting what is stored nowhere succeeds.
  Result<void> forget_secret(const std::string& name) const;

  Result<std::optional<Bytes>> read(const std::string& name) override { return read_secret(name); }
  Result<void> keep(const std::string& name, std::span<const uint8_t> bytes) override {
    return store_secret(name, bytes);
  }
  Result<void> forget(const std::string& name) override { return forget_secret(name); }

  const std::string& folder() const { return folder_; }

 private:
  Result<std::string> secret_path(const std::string& name) const;

  std::string folder_;
  KeyringBackend backend_;
};

// A store for the index folder `folder` ("." when empty) over the user's
// keychain. Reads MORVEL_KEYRING now; later changes do not affect this store.
std::shared_ptr<VaultStore> new_vault_store(const std::string& folder);
// The same over a given keychain (tests use a scripted one).
std::shared_ptr<VaultStore> new_vault_store(const std::string& folder,
                                            std::shared_ptr<platform::KeychainBackend> keychain);

}  // namespace morvel::vault
