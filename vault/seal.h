// Sealed files: "MRE1", a 12-byte random nonce, the AES-256-GCM ciphertext
// and its 16-byte tag, with no associated data. Thumbnail files are kept in
// this form. Neither function touches the file system; both are safe on any
// thread.
//
//   auto sealed = seal_file(*thumbnail_key(), jpeg);   // jpeg.size() + 32 bytes
//   auto jpeg2 = open_sealed_file(*thumbnail_key(), *sealed);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace morvel::vault {

// Errors: "bad key" (not 32 bytes), "no randomness for a nonce: ...",
// "encrypting" (more than 2^36 bytes).
Result<std::vector<uint8_t>> seal_file(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);

// Errors: "not a sealed file" (under 32 bytes or no magic), "bad key", and
// "the file does not open with this key, or is damaged" for a wrong key and
// for damaged data alike.
Result<std::vector<uint8_t>> open_sealed_file(std::span<const uint8_t> key, std::span<const uint8_t> sealed);

}  // namespace morvel::vault
