// The fake issuer's side of the vault seal: the "x1" text form of a
// plaintext sealed to a sign-in's X25519 key. Written against OpenSSL
// directly rather than with the agent's own sealing code, so that tests of
// the opening check it against a second implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvel::cloud::testing {

// "x1.<ephemeral public>.<nonce>.<tag>.<ciphertext>", unpadded URL-safe
// Base64. `nonce_size` other than 12 makes a seal the agent must refuse.
std::string x1_seal(std::span<const uint8_t, 32> recipient_public, std::string_view plaintext,
                    size_t nonce_size = 12);

// {"<kid>":{"kid":"<kid>","key":"<unpadded URL-safe Base64>"}}: the
// plaintext holding one vault key.
std::string vault_entries_json(std::string_view kid, std::span<const uint8_t, 32> key);

}  // namespace morvel::cloud::testing
