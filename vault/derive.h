// The two working keys derived from the library key with HKDF-SHA256: the
// index database key and the thumbnail sealing key. Pure computation, safe
// on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "vault/key_slots.h"

namespace morvel::vault {

// Where the library key lives: the keychain, or the key file at `path`.
struct KeptIn {
  enum class Home { keychain, file };
  Home home = Home::keychain;
  std::string path;  // the key file's path when home is file

  static KeptIn keychain() { return {Home::keychain, {}}; }
  static KeptIn file(std::string path) { return {Home::file, std::move(path)}; }
  bool operator==(const KeptIn&) const = default;
};

struct LibraryKeys {
  KeptIn kept_in;      // where the library key was found or put
  Key32 index{};       // the index database key (raw SQLCipher key)
  Key32 thumbnails{};  // the thumbnail sealing key
  bool is_new = false; // the library key was made during this start
};

// Fails with "the library key is <n> bytes, not 32" for a key of another
// length; `kept_in` and `is_new` pass through unchanged.
Result<LibraryKeys> derive_library_keys(std::span<const uint8_t> library_key, KeptIn kept_in, bool is_new);

// RFC 5869 HKDF with SHA-256: extract with `salt`, expand with `info` to
// `length` bytes (at most 8160).
Result<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> info, size_t length);

}  // namespace morvel::vault
