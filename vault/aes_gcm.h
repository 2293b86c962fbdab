// AES-256-GCM over whole buffers in memory, with a 12-byte nonce and a
// 16-byte tag: the one cipher every sealed form of the system is built on
// (sealed files, cloud records and keys). Safe on any thread.
//
//   std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
//   if (!aes_gcm_seal(key, nonce, aad, plaintext, out.data())) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvel::vault {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Writes the ciphertext (as long as the plaintext) followed by the tag to
// `out`, which has room for plaintext.size() + 16 bytes. False when the key
// is not 32 bytes, the nonce not 12, or the cipher fails.
bool aes_gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> plaintext, uint8_t* out);

// Checks the tag (the last 16 bytes of `sealed`) in constant time and only
// then leaves the plaintext (sealed.size() - 16 bytes) in `out`; on any
// failure `out` holds zeros. False when the input is shorter than the tag,
// the sizes are wrong or the tag does not match.
bool aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, uint8_t* out);

}  // namespace morvel::vault
