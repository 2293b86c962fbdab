// The fixed context texts of the cloud code's key derivations and seals, and
// the namespace of record ids. Every computer of an account and the cloud
// service must use exactly these: changing one makes everything sealed under
// the old one unreadable, so a new text gets a new version instead. Each is
// distinct from the others, so no sealed value can stand in for another kind.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvel::cloud::labels {

// HKDF info when a data key is sealed to one computer's X25519 key.
inline constexpr std::string_view kDeviceWrapInfo = "morvel/cloud/device-wrap/v1";
// Associated data of such a seal: this, "|", account id, "|", data-key id.
inline constexpr std::string_view kDeviceWrapAad = "morvel/cloud/device-wrap-aad/v1";
// Associated data of the data key wrapped by the vault key: this, "|",
// account id, "|", data-key id, "|", the vault key's kid.
inline constexpr std::string_view kVaultWrapAad = "morvel/cloud/vault-wrap-aad/v1";
// HKDF info of the vault seal a sign-in delivers.
inline constexpr std::string_view kVaultSealInfo = "morvel/signin/vault-seal/v1";
// Associated data of the vault seal, used as it is.
inline constexpr std::string_view kVaultSealAad = "morvel-x1-v1";
// First of the four texts joined by "|" under which a sync record is sealed.
inline constexpr std::string_view kRecordSeal = "morvel/cloud/record/v1";
// Hashed with a public key to make the pairing code both computers show.
inline constexpr std::string_view kPairing = "morvel/cloud/pairing-code/v1";

static_assert(kDeviceWrapInfo.size() == 27 && kVaultSealInfo.size() == 27 && kVaultSealAad.size() == 12);

// The namespace UUID of record ids (name-based, SHA-1), fixed once:
// 03a98ef0-bd9c-462e-9023-9041b0063ef9.
inline constexpr std::array<uint8_t, 16> kRecordNamespace = {0x03, 0xa9, 0x8e, 0xf0, 0xbd, 0x9c, 0x46, 0x2e,
                                                             0x90, 0x23, 0x90, 0x41, 0xb0, 0x06, 0x3e, 0xf9};

}  // namespace morvel::cloud::labels
