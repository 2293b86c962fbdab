// The system keychain as the vault needs it: generic-password items keyed by
// the service "Morvel" and an account (the entry name), holding opaque bytes.
//
// Reading tells three outcomes apart: the item's bytes, no such item, and a
// failure. A failure says whether the keychain could not be reached at all
// (no session bus, no keychain service, switched off): callers treat that
// like a machine without a keychain, while any other failure means the
// keychain is there and may hold what was asked for.
//
// Thread-safety: implementations may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::platform {

struct KeychainFailure {
  Error error;
  // True when there is no keychain to ask: nothing kept in a keychain can be
  // seen from here, so going without one loses nothing that could be read.
  bool unavailable = false;
};

template <typename T = void>
using KeychainResult = std::expected<T, KeychainFailure>;

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // The item's bytes; nothing when the keychain holds no such item.
  virtual KeychainResult<std::optional<std::vector<uint8_t>>> read(const std::string& account) = 0;
  // Replaces the item's bytes, adding the item when there is none.
  virtual KeychainResult<void> keep(const std::string& account, std::span<const uint8_t> bytes) = 0;
  // Deletes the item; a missing item is success. A keychain that cannot be
  // reached is a failure (unavailable): it may still hold the item.
  virtual KeychainResult<void> forget(const std::string& account) = 0;
};

// The service every item is filed under.
inline constexpr const char* kKeychainService = "Morvel";

// The user's keychain over the Secret Service on the session bus. Never waits
// for a bus to be launched: without DBUS_SESSION_BUS_ADDRESS (or a bus socket
// in XDG_RUNTIME_DIR) the keychain is unavailable at once.
std::shared_ptr<KeychainBackend> system_keychain();

}  // namespace morvel::platform
