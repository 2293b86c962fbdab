// A keychain for tests: items in memory, and each operation scripted to
// answer normally, to fail as a keychain that is there but errs, or to refuse
// as one that cannot be reached at all.
#pragma once

#include <map>
#include <mutex>

#include "platform/keychain.h"

namespace morvel::platform::testing {

class FakeKeychain final : public KeychainBackend {
 public:
  enum class Mode { normal, failing, refusing };

  Mode read_mode = Mode::normal;
  Mode keep_mode = Mode::normal;
  Mode forget_mode = Mode::normal;
  // When set, reads answer these bytes instead of what was kept (a keychain
  // that mangles data).
  std::optional<std::vector<uint8_t>> read_override;
  std::map<std::string, std::vector<uint8_t>> items;
  int reads = 0, keeps = 0, forgets = 0;

  // A machine without a keychain to reach: everything refuses.
  static std::shared_ptr<FakeKeychain> refusing() {
    auto k = std::make_shared<FakeKeychain>();
    k->read_mode = k->keep_mode = k->forget_mode = Mode::refusing;
    return k;
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> read(const std::string& account) override {
    std::lock_guard lock(mu_);
    ++reads;
    if (auto f = scripted(read_mode)) return std::unexpected(*f);
    auto it = items.find(account);
    if (it == items.end()) return std::optional<std::vector<uint8_t>>();
    if (read_override) return read_override;
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  KeychainResult<void> keep(const std::string& account, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    ++keeps;
    if (auto f = scripted(keep_mode)) return std::unexpected(*f);
    items[account].assign(bytes.begin(), bytes.end());
    return {};
  }
  KeychainResult<void> forget(const std::string& account) override {
    std::lock_guard lock(mu_);
    ++forgets;
    if (auto f = scripted(forget_mode)) return std::unexpected(*f);
    items.erase(account);
    return {};
  }

 private:
  static std::optional<KeychainFailure> scripted(Mode mode) {
    if (mode == Mode::failing) return KeychainFailure{Error("the keychain broke"), false};
    if (mode == Mode::refusing) return KeychainFailure{Error("there is no session bus"), true};
    return std::nullopt;
  }
  std::mutex mu_;
};

}  // namespace morvel::platform::testing
