// Sealing for everything sync sends: bytes under a 32-byte key
// (AES-256-GCM), a key sealed to one computer's X25519 key, and the vault
// seal a sign-in delivers. All randomness comes from the system's entropy
// call; every key, shared secret and derived key lives in a `SecretKey`.
//
//   auto sealed = seal_bytes(data_key, aad, record);            // nonce ‖ ciphertext ‖ tag
//   auto plain = open_bytes(data_key, nonce, aad, rest);         // nothing unless it authenticates
//   auto wrapped = wrap_key_for_device(data_key, their_public_hex, account, dek_id);   // 92 bytes
//
// Every function is pure: no state, no lock, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/keys.h"

namespace morvel::cloud {

using Bytes = std::vector<uint8_t>;

struct CryptoError {
  enum class Kind : uint8_t { NoRandomness, DoesNotOpen, Message };
  Kind kind = Kind::DoesNotOpen;
  // NoRandomness: the system's description; Message: the fixed text.
  std::string text;

  static CryptoError no_randomness(std::string description) { return {Kind::NoRandomness, std::move(description)}; }
  static CryptoError does_not_open() { return {Kind::DoesNotOpen, {}}; }
  static CryptoError message(std::string text) { return {Kind::Message, std::move(text)}; }
  bool operator==(const CryptoError&) const = default;
};

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

// "no randomness: <description>", "it does not open", or the message.
std::string crypto_error_text(const CryptoError& error);

// The nonce, ciphertext and tag sealed under `key`: plaintext.size() + 28
// bytes. More than 2^36 bytes of either input is "it does not seal".
CryptoResult<Bytes> seal_bytes(const SecretKey& key, std::span<const uint8_t> aad,
                               std::span<const uint8_t> plaintext);

// The plaintext of `sealed` (ciphertext then the 16-byte tag) under `key`,
// the 12-byte nonce and the same associated data; nothing unless the tag
// matches, and nothing without trying for input shorter than the tag or
// over the size limits.
std::optional<Bytes> open_bytes(const SecretKey& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<const uint8_t> sealed);

// HKDF-SHA256 with salt = first ‖ second (the sealing side's ephemeral key
// first, the receiver's key second), the shared secret as input key material
// and `label` as info.
SecretKey derive_wrap_key(const SecretKey& shared, const PublicKey& first, const PublicKey& second,
                          std::string_view label);

// The associated data of a data key sealed to a computer, and of the data
// key wrapped by the vault key.
std::string device_wrap_aad(std::string_view account_id, std::string_view dek_id);
std::string vault_wrap_aad(std::string_view account_id, std::string_view dek_id, std::string_view kid);

// `key` sealed to the computer whose public key is the 64-digit hex text
// (either case): the ephemeral public key (32 bytes) then the sealed key
// (60 bytes). Fails with "a public key is 32 bytes of hex" for any other
// text, and with "the public key is not usable" for a key of low order,
// whose agreement would be known to anyone.
CryptoResult<Bytes> wrap_key_for_device(const SecretKey& key, std::string_view public_key_hex,
                                        std::string_view account_id, std::string_view dek_id);

// The key inside a sealed key (the decoded bytes, at least 60 of them) sealed
// to this computer's private key; nothing when it is too short, does not open
// or does not hold exactly 32 bytes.
std::optional<SecretKey> open_sealed_key(std::span<const uint8_t> sealed, const SecretKey& own_private,
                                         std::string_view account_id, std::string_view dek_id);

// An X25519 key pair.
struct KeyPair {
  SecretKey private_key;
  PublicKey public_key{};
};

// The pair a sign-in asks the vault key to be sealed to.
CryptoResult<KeyPair> new_vault_key_pair();

// The account's vault key: its identifier and its 32 bytes.
struct VaultKey {
  std::string kid;
  SecretKey key;

  bool operator==(const VaultKey&) const = default;
};

// Opens the "x1" text form of the vault seal with the sign-in's key pair:
// "not an x1 seal" unless it is five "."-separated parts starting with "x1";
// "it does not open" for a part that is not strict unpadded URL-safe Base64,
// a wrong length, a seal that does not authenticate or a plaintext that is
// not a JSON object of {"kid", "key"} entries; "the seal does not hold
// exactly one key" for no entry or several.
CryptoResult<VaultKey> open_vault_seal(const KeyPair& sign_in_pair, std::string_view seal);

}  // namespace morvel::cloud
