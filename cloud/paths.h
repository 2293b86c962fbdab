// The cloud service's paths, shared by the requests that use them and by the
// loopback fake the tests run against, so the two cannot drift apart. A
// device id goes into a path only through `path_segment` (cloud/url.h).
//
//   client.url(paths::kSyncState);                                  // base + "/v1/sync/state"
//   client.url(paths::device(*path_segment(id)) + paths::kPairingSuffix);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvel::cloud::paths {

inline constexpr std::string_view kCapabilities = "/v1/capabilities";
// Appended to the issuer.
inline constexpr std::string_view kDiscovery = "/.well-known/openid-configuration";

inline constexpr std::string_view kAccount = "/v1/account";
inline constexpr std::string_view kRegister = "/v1/account/register";
inline constexpr std::string_view kMe = "/v1/account/me";
inline constexpr std::string_view kVaultDek = "/v1/account/vault-dek";

inline constexpr std::string_view kDevices = "/v1/devices";
inline constexpr std::string_view kThisDevice = "/v1/devices/me";
inline constexpr std::string_view kPending = "/v1/devices/pending";
inline constexpr std::string_view kAskPairing = "/v1/devices/me/pairing";
// After a device's own path: DELETE …/pairing (refuse), PUT …/sealed-dek.
inline constexpr std::string_view kPairingSuffix = "/pairing";
inline constexpr std::string_view kSealedDekSuffix = "/sealed-dek";

inline constexpr std::string_view kSyncState = "/v1/sync/state";
inline constexpr std::string_view kSyncStart = "/v1/sync/start";
inline constexpr std::string_view kSyncChanges = "/v1/sync/changes";
inline constexpr std::string_view kSyncPush = "/v1/sync/push";
inline constexpr std::string_view kSyncEvents = "/v1/sync/events";

// "/v1/devices/<segment>", the segment already made by `path_segment`.
inline std::string device(std::string_view segment) {
  return std::string(kDevices) + "/" + std::string(segment);
}

// "/v1/sync/changes?since=<cursor>".
inline std::string changes_since(int64_t cursor) {
  return std::string(kSyncChanges) + "?since=" + std::to_string(cursor);
}

}  // namespace morvel::cloud::paths
