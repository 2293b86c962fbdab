/*
 * Checks x25519_shared and x25519_public against fixed test vectors and low-order peers. Every
 * input and expected output is written as 64 hex characters: value() parses an input, and hex_of
 * prints a result for comparison.
 */
#include "vault/x25519.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"

namespace morvel::vault {
namespace {

// Each byte comes from two hex characters at offset 2*i; the string must hold at least 64 of them.
X25519Value value(std::string_view hex) {
  X25519Value out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

std::string hex_of(const X25519Value& v) { return hex_encode(v); }

// RFC 7748, section 5.2: scalar times an arbitrary u-coordinate (the second
// one has its top bit set, which must be ignored), then the iterated test.
TEST(X25519, MatchesTheScalarMultiplicationVectors) {
  auto a = x25519_shared(value("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                         value("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(a);
  EXPECT_EQ(hex_of(*a), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  auto b = x25519_shared(value("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                         value("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"));
  ASSERT_TRUE(b);
  EXPECT_EQ(hex_of(*b), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  // The iterated test starts with k and u both equal to the single byte 9, followed by zeros.
  X25519Value k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519_shared(k, u);
    ASSERT_TRUE(next) << i;
    // Each round's result becomes the next scalar, and the old scalar becomes the next
    // u-coordinate.
    u = k;
    k = *next;
    // Checked after the first round as well as the last, so a fault shows up early.
    if (i == 1) {
      EXPECT_EQ(hex_of(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_of(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748, section 6.1.
TEST(X25519, AgreesOnTheDiffieHellmanVector) {
  const auto alice = value("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = value("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each party's public value is derived here rather than given, so x25519_public is checked too.
  auto alice_public = x25519_public(alice);
  auto bob_public = x25519_public(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_of(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto one = x25519_shared(alice, *bob_public);
  auto other = x25519_shared(bob, *alice_public);
  ASSERT_TRUE(one && other);
  EXPECT_EQ(hex_of(*one), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public value, and the two must get the
  // same secret.
  EXPECT_EQ(*one, *other);
}

// The public values 0 and 1 have low order: every scalar gives the all-zero
// secret with them.
TEST(X25519, RefusesPeerValuesThatGiveAnAllZeroSecret) {
  const auto alice = value("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  X25519Value zero{}, one{};
  one[0] = 1;
  // Both peers are refused with the same message used for any other agreement failure.
  for (const auto& peer : {zero, one}) {
    auto shared = x25519_shared(alice, peer);
    // The peer's hex is printed so the failing value can be identified.
    ASSERT_FALSE(shared) << hex_of(peer);
    EXPECT_EQ(shared.error().text(), "the X25519 agreement failed");
  }
}

}  // namespace
}  // namespace morvel::vault
