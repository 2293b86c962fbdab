/*
 * Seals and opens bytes with AES-256-GCM, and builds two key transports on top of that: a data key
 * sealed to one computer's X25519 public key, and the issuer's "x1" vault seal opened with a
 * sign-in key pair. Both transports follow the same chain: agree on a shared secret with an
 * ephemeral key, derive a wrapping key by HKDF salted with both public keys, then seal or open
 * under fixed associated data. Shared secrets and decoded plaintexts are wiped once copied into a
 * SecretKey or read.
 */
#include "cloud/crypto.h"

#include <openssl/crypto.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "cloud/labels.h"
#include "core/base64.h"
#include "core/fault.h"
#include "vault/aes_gcm.h"
#include "vault/derive.h"
#include "vault/random.h"
#include "vault/x25519.h"

namespace morvel::cloud {
namespace {

constexpr size_t kNonce = vault::kGcmNonceSize;
constexpr size_t kTag = vault::kGcmTagSize;
constexpr uint64_t kMaxInput = uint64_t{1} << 36;
// A device-sealed key is ephemeral public key 32, nonce 12, key ciphertext 32 and tag 16 bytes:
// 92. Without the ciphertext, 60 bytes is the least open_sealed_key reads.
constexpr size_t kSealedKeySize = 32 + kNonce + 32 + kTag;  // 92

// Nothing when the X25519 call refuses the peer key, which the tests show for low-order keys.
std::optional<SecretKey> agree(const SecretKey& own_private, std::span<const uint8_t, 32> peer_public) {
  auto shared = vault::x25519_shared(own_private.bytes(), peer_public);
  if (!shared) return std::nullopt;
  SecretKey out(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return out;
}

// is_key_hex decides which texts count, upper case included. The bytes pass through a SecretKey
// only because key_from_hex yields one.
std::optional<PublicKey> public_key_from_hex(std::string_view text) {
  if (!is_key_hex(text)) return std::nullopt;
  SecretKey parsed = key_from_hex(text);
  PublicKey out{};
  std::copy(parsed.bytes().begin(), parsed.bytes().end(), out.begin());
  return out;
}

// The one key of a vault seal's plaintext: a JSON object whose members are
// {"kid": text, "key": text} entries.
CryptoResult<VaultKey> read_vault_entries(const Bytes& plain) {
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
  // so reads as "it does not open".
  auto doc = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  // Wipes every string "key" member. It is called on each return after parsing, so no key text
  // outlives this function.
  auto wipe_doc = [&doc] {
    if (!doc.is_object()) return;
    for (auto& [name, entry] : doc.items()) {
      if (entry.is_object() && entry.contains("key") && entry["key"].is_string()) {
        cloud::wipe(entry["key"].get_ref<std::string&>());
      }
    }
  };
  if (!doc.is_object()) return std::unexpected(CryptoError::does_not_open());
  // Every member is checked before the count, so a malformed entry beside others still reads as
  // "it does not open". An empty object passes this loop and fails the count.
  for (const auto& [name, entry] : doc.items()) {
    bool is_entry = entry.is_object() && entry.contains("kid") && entry["kid"].is_string() && entry.contains("key") &&
                    entry["key"].is_string();
    if (!is_entry) {
      wipe_doc();
      return std::unexpected(CryptoError::does_not_open());
    }
  }
  if (doc.size() != 1) {
    wipe_doc();
    return std::unexpected(CryptoError::message("the seal does not hold exactly one key"));
  }
  const auto& entry = doc.begin().value();
  // The key must decode as URL-safe Base64 to exactly 32 bytes. A decoded buffer of another length
  // is wiped before failing.
  auto key = base64url_decode(entry["key"].get_ref<const std::string&>());
  std::string kid = entry["kid"].get<std::string>();
  wipe_doc();
  if (!key || key->size() != 32) {
    if (key) wipe(*key);
    return std::unexpected(CryptoError::does_not_open());
  }
  VaultKey out{std::move(kid), SecretKey(std::span<const uint8_t, 32>(key->data(), 32))};
  wipe(*key);
  return out;
}

}  // namespace

std::string crypto_error_text(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::Kind::NoRandomness: return "no randomness: " + error.text;
    case CryptoError::Kind::DoesNotOpen: return "it does not open";
    case CryptoError::Kind::Message: return error.text;
  }
  // Reached only by a kind value outside the enum.
  return error.text;
}

// Nonce, ciphertext and tag share one buffer: the nonce is drawn into the first 12 bytes and the
// seal writes ciphertext then tag after it, so 13 bytes of plaintext give 12 + 13 + 16 = 41. Each
// call draws its own nonce.
CryptoResult<Bytes> seal_bytes(const SecretKey& key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  Bytes out(kNonce + plaintext.size() + kTag);
  if (auto drawn = vault::fill_random(std::span(out).first(kNonce), ""); !drawn) {
    return std::unexpected(CryptoError::no_randomness(drawn.error().text()));
  }
  if (aad.size() > kMaxInput || plaintext.size() > kMaxInput ||
      !vault::aes_gcm_seal(key.bytes(), std::span(out).first(kNonce), aad, plaintext, out.data() + kNonce)) {
    return std::unexpected(CryptoError::message("it does not seal"));
  }
  return out;
}

std::optional<Bytes> open_bytes(const SecretKey& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<const uint8_t> sealed) {
  // Refused without decrypting: a sealed span shorter than the 16-byte tag, a nonce of any length
  // but 12, or input over the limits.
  if (sealed.size() < kTag || aad.size() > kMaxInput || sealed.size() > kMaxInput + 32 || nonce.size() != kNonce) {
    return std::nullopt;
  }
  Bytes plain(sealed.size() - kTag);
  if (!vault::aes_gcm_open(key.bytes(), nonce, aad, sealed, plain.data())) return std::nullopt;
  return plain;
}

SecretKey derive_wrap_key(const SecretKey& shared, const PublicKey& first, const PublicKey& second,
                          std::string_view label) {
  // The salt holds the two public keys in the given order, so sealing passes (ephemeral, receiver)
  // and opening passes (sender, own) to derive the same key.
  uint8_t salt[64];
  std::memcpy(salt, first.data(), 32);
  std::memcpy(salt + 32, second.data(), 32);
  auto okm = vault::hkdf_sha256(shared.bytes(), salt, bytes_of(label), 32);
  // HKDF of 32 bytes fails only when libcrypto itself is broken.
  if (!okm || okm->size() != 32) fault("HKDF-SHA256 gives a wrapping key");
  SecretKey out(std::span<const uint8_t, 32>(okm->data(), 32));
  wipe(*okm);
  return out;
}

// The account and data-key ids in the associated data make a sealed key open only for that pair.
std::string device_wrap_aad(std::string_view account_id, std::string_view dek_id) {
  std::string out(labels::kDeviceWrapAad);
  out.append("|").append(account_id).append("|").append(dek_id);
  return out;
}

std::string vault_wrap_aad(std::string_view account_id, std::string_view dek_id, std::string_view kid) {
  std::string out(labels::kVaultWrapAad);
  out.append("|").append(account_id).append("|").append(dek_id).append("|").append(kid);
  return out;
}

CryptoResult<Bytes> wrap_key_for_device(const SecretKey& key, std::string_view public_key_hex,
                                        std::string_view account_id, std::string_view dek_id) {
  auto recipient = public_key_from_hex(public_key_hex);
  if (!recipient) return std::unexpected(CryptoError::message("a public key is 32 bytes of hex"));
  // A fresh ephemeral key per call; its public half leads the 92-byte output.
  auto ephemeral = random_key("");
  if (!ephemeral) return std::unexpected(CryptoError::no_randomness(ephemeral.error().text()));
  const PublicKey ephemeral_public = public_key_of(*ephemeral);
  auto shared = agree(*ephemeral, *recipient);
  // A low-order receiver key fails the agreement, so nothing is sealed under a secret anyone could
  // compute.
  if (!shared) return std::unexpected(CryptoError::message("the public key is not usable"));
  const SecretKey wrapping = derive_wrap_key(*shared, ephemeral_public, *recipient, labels::kDeviceWrapInfo);
  const std::string aad = device_wrap_aad(account_id, dek_id);
  auto sealed = seal_bytes(wrapping, bytes_of(aad), key.bytes());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  Bytes out(ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<SecretKey> open_sealed_key(std::span<const uint8_t> sealed, const SecretKey& own_private,
                                         std::string_view account_id, std::string_view dek_id) {
  // For 92 bytes: sender key at 0..31, nonce at 32..43, ciphertext and tag at 44..91, giving 32
  // plaintext bytes. A 60-byte input opens to nothing and so yields no key.
  if (sealed.size() < kSealedKeySize - 32) return std::nullopt;
  PublicKey sender{};
  std::copy_n(sealed.begin(), 32, sender.begin());
  auto shared = agree(own_private, sender);
  if (!shared) return std::nullopt;
  const SecretKey wrapping = derive_wrap_key(*shared, sender, public_key_of(own_private), labels::kDeviceWrapInfo);
  const std::string aad = device_wrap_aad(account_id, dek_id);
  auto plain = open_bytes(wrapping, sealed.subspan(32, kNonce), bytes_of(aad), sealed.subspan(32 + kNonce));
  if (!plain) return std::nullopt;
  std::optional<SecretKey> out;
  if (plain->size() == 32) out.emplace(std::span<const uint8_t, 32>(plain->data(), 32));
  wipe(*plain);
  return out;
}

CryptoResult<KeyPair> new_vault_key_pair() {
  auto secret = random_key("");
  if (!secret) return std::unexpected(CryptoError::no_randomness(secret.error().text()));
  KeyPair pair{*secret, public_key_of(*secret)};
  return pair;
}

CryptoResult<VaultKey> open_vault_seal(const KeyPair& sign_in_pair, std::string_view seal) {
  std::vector<std::string_view> parts;
  // Splits on every dot and keeps empty parts: "" gives one part and "x1.a.b.c" four, and both are
  // refused.
  for (size_t start = 0;;) {
    size_t dot = seal.find('.', start);
    parts.push_back(seal.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5 || parts[0] != "x1") return std::unexpected(CryptoError::message("not an x1 seal"));
  const auto does_not_open = std::unexpected(CryptoError::does_not_open());

  auto sender = base64url_decode(parts[1]);
  auto nonce = base64url_decode(parts[2]);
  if (!sender || sender->size() != 32 || !nonce || nonce->size() != kNonce) return does_not_open;
  auto ciphertext = base64url_decode(parts[4]);
  auto tag = base64url_decode(parts[3]);
  if (!ciphertext || !tag) return does_not_open;
  // The fourth part is the tag and the fifth the ciphertext. open_bytes wants the ciphertext
  // followed by the tag, so the tag is appended.
  Bytes joined = std::move(*ciphertext);
  joined.insert(joined.end(), tag->begin(), tag->end());

  PublicKey sender_public{};
  std::copy_n(sender->begin(), 32, sender_public.begin());
  auto shared = agree(sign_in_pair.private_key, sender_public);
  if (!shared) return does_not_open;
  // Sender key first and sign-in public key second, under the vault-seal label. Another sign-in
  // pair derives another key, and the tag fails.
  const SecretKey key = derive_wrap_key(*shared, sender_public, sign_in_pair.public_key, labels::kVaultSealInfo);
  auto plain = open_bytes(key, *nonce, bytes_of(labels::kVaultSealAad), joined);
  if (!plain) return does_not_open;
  auto vault_key = read_vault_entries(*plain);
  wipe(*plain);
  return vault_key;
}

}  // namespace morvel::cloud
