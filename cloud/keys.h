// Keys and identities of the cloud code: the 32-byte key that wipes itself,
// hexadecimal forms, random ids, and this computer's device record.
//
//   MORVEL_TRY(SecretKey key, random_key("no randomness for a key"));
//   DeviceRecord me{.id = *new_random_id(), .name = "Studio", .key = std::move(key)};
//   std::string kept = device_record_json(me);   // {"id":…,"name":…,"key":"<64 hex>"}
//   wipe(kept);
//
// Everything here is pure or draws from the system's entropy call; nothing
// keeps state or takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::cloud {

// A data key, vault key, X25519 private key, shared secret or derived key:
// exactly 32 bytes, overwritten with zeros whenever a copy is dropped.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const uint8_t, 32> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::span<const uint8_t, 32> bytes() const { return bytes_; }
  std::span<uint8_t, 32> bytes() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  // Constant-time comparison.
  bool operator==(const SecretKey& other) const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// An X25519 public value; not secret.
using PublicKey = std::array<uint8_t, 32>;

// Overwrites the text's bytes with zeros and empties it (for JSON texts that
// held a key), and the same for a buffer that held secret bytes.
void wipe(std::string& text);
void wipe(std::vector<uint8_t>& bytes);

// The bytes of a text, as the sealing functions take them.
inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Each byte as two lower-case hexadecimal digits.
std::string to_hex(std::span<const uint8_t> bytes);

// 32 bytes from the first 64 characters, two a byte, high nibble first, in
// either case; a pair that is missing or not hexadecimal reads as 0. Meant
// for texts this system wrote itself.
SecretKey key_from_hex(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Whether the text is exactly 64 hexadecimal digits (either case).
bool is_key_hex(std::string_view text);

// 32 random bytes; the error is `what`, ": " and the system's text.
Result<SecretKey> random_key(std::string_view what = "no randomness");

// A random version-4 identifier, 8-4-4-4-12 lower-case hexadecimal; fails
// with "no randomness for an id: " and the system's text.
Result<std::string> new_random_id();

// The X25519 public value of a private key.
PublicKey public_key_of(const SecretKey& private_key);

// This computer towards the cloud service: its device id, its display name
// and its X25519 private key. Kept as the secret "cloud-device".
struct DeviceRecord {
  std::string id;
  std::string name;
  SecretKey key;

  bool operator==(const DeviceRecord&) const = default;
};

// {"id":…,"name":…,"key":…} with the key as 64 lower-case hexadecimal
// characters. The text holds the private key: wipe it once it is kept.
std::string device_record_json(const DeviceRecord& record);

}  // namespace morvel::cloud
