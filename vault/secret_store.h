// The interface through which the agent and the cloud code keep, read and
// forget small named secrets ("log-key", "cloud-session", "cloud-device",
// "cloud-dek"). `VaultStore` (vault/vault_store.h) implements it over the
// keychain with owner-only files as the fallback; tests may supply their own.
//
// Thread-safety: implementations may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::vault {

using Bytes = std::vector<uint8_t>;

// Every secret the agent keeps, in the order forgetting takes them.
inline constexpr std::string_view kSecretNames[] = {"cloud-session", "cloud-device",    "cloud-dek",
                                                    "cloud-pairing", "cloud-dek-start", "log-key"};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes; nothing when no home holds it.
  virtual Result<std::optional<Bytes>> read(const std::string& name) = 0;
  // Replaces any earlier value.
  virtual Result<void> keep(const std::string& name, std::span<const uint8_t> bytes) = 0;
  // Forgetting what is not stored succeeds.
  virtual Result<void> forget(const std::string& name) = 0;
};

}  // namespace morvel::vault
