// An in-memory secret store for tests, with a switch that makes reads fail.
#pragma once

#include <map>
#include <string>

#include "vault/secret_store.h"

namespace morvel::agent::testing {

// Keeps secrets in a public map that tests may seed or inspect directly; read and keep return an
// error while their switch is set, and forget always succeeds, even for a name never stored.
class FakeSecretStore : public vault::SecretStore {
 public:
  std::map<std::string, vault::Bytes> secrets;
  bool fail_reads = false;
  bool fail_keeps = false;

  Result<std::optional<vault::Bytes>> read(const std::string& name) override {
    if (fail_reads) return fail("the keychain could not be read");
    auto it = secrets.find(name);
    // A missing name is not an error: it answers an empty optional, unlike a failed read.
    if (it == secrets.end()) return std::optional<vault::Bytes>();
    return std::optional<vault::Bytes>(it->second);
  }
  Result<void> keep(const std::string& name, std::span<const uint8_t> bytes) override {
    if (fail_keeps) return fail("the keychain refused");
    // Replaces any earlier value under the same name.
    secrets[name] = vault::Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Result<void> forget(const std::string& name) override {
    secrets.erase(name);
    return {};
  }
};

}  // namespace morvel::agent::testing
