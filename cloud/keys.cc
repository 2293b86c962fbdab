/*
 * Holds 32-byte secret keys that overwrite themselves when destroyed, and converts bytes to
 * hexadecimal and back. It also makes random keys and random version-4 ids, derives X25519 public
 * values and writes the device record as JSON. Randomness comes from vault::fill_random, and keys
 * and texts that held them are cleared with OPENSSL_cleanse.
 */
#include "cloud/keys.h"

#include <openssl/crypto.h>

#include "core/bytes.h"
#include "core/fault.h"
#include "proto/message.h"
#include "vault/random.h"
#include "vault/x25519.h"

namespace morvel::cloud {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

SecretKey::SecretKey(std::span<const uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const {
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

std::string to_hex(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

SecretKey key_from_hex(std::string_view text) {
  SecretKey key;
  auto out = key.bytes();
  // The pair at 2*i and 2*i+1 must both exist, so "123" fills only byte 0 with 0x12 and the rest
  // stay zero from the default key.
  for (size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i) {
    int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    out[i] = high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

bool is_key_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}

Result<SecretKey> random_key(std::string_view what) {
  SecretKey key;
  MORVEL_TRY_VOID(vault::fill_random(key.bytes(), what));
  return key;
}

Result<std::string> new_random_id() {
  std::array<uint8_t, 16> b{};
  MORVEL_TRY_VOID(vault::fill_random(b, "no randomness for an id"));
  // These set the version nibble to 4 and the top two bits of byte 8 to 10, which the 8-4-4-4-12
  // form then shows as a 4 and one of 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

PublicKey public_key_of(const SecretKey& private_key) {
  auto pub = vault::x25519_public(private_key.bytes());
  // Loading 32 raw bytes as an X25519 key cannot fail while libcrypto works.
  if (!pub) fault("an X25519 public key: " + pub.error().text());
  return *pub;
}

std::string device_record_json(const DeviceRecord& record) {
  std::string out;
  // Room for everything up front, so that no reallocation leaves a copy of
  // the key behind.
  out.reserve(64 + 6 * (record.id.size() + record.name.size()) + 2 * 32);
  out += "{\"id\":";
  proto::write_json_string(out, record.id);
  out += ",\"name\":";
  proto::write_json_string(out, record.name);
  out += ",\"key\":\"";
  // The digits go straight into out, so no separate hex string ever holds the key.
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : record.key.bytes()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  out += "\"}";
  return out;
}

}  // namespace morvel::cloud
