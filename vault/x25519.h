// X25519 (RFC 7748) over OpenSSL: the public value of a private scalar and
// the shared secret of two parties. Pure computation, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace morvel::vault {

using X25519Value = std::array<uint8_t, 32>;

// The scalar (clamped as the RFC says) times the base point 9.
Result<X25519Value> x25519_public(std::span<const uint8_t, 32> private_key);

// The shared secret. A peer value of low order makes the secret all zero,
// which would let anyone who chose that value know the key derived from it:
// that is refused as a failed agreement.
Result<X25519Value> x25519_shared(std::span<const uint8_t, 32> private_key,
                                  std::span<const uint8_t, 32> peer_public);

}  // namespace morvel::vault
