/*
 * Tests the sealed layout by its bytes. Magic at 0 to 3, nonce at 4 to 15, ciphertext from 16, tag
 * last. The tests cover round trips over sizes around the 16-byte block, fresh nonces, and which
 * error each damaged, short, foreign or wrongly keyed input gets.
 */
#include "vault/seal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace morvel::vault {
namespace {

const std::vector<uint8_t> kKey(32, 0x42);
constexpr const char* kDamaged = "the file does not open with this key, or is damaged";

// Turns a success into "<opened>", so a file that opens when it should not fails the comparison
// with readable text.
std::string error_of(const Result<std::vector<uint8_t>>& r) { return r ? "<opened>" : r.error().text(); }

TEST(Seal, RoundTripsAndAddsThirtyTwoBytes) {
  for (size_t n : {0, 1, 15, 16, 17, 4096, 100000}) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto sealed = seal_file(kKey, plain);
    ASSERT_TRUE(sealed) << n;
    ASSERT_EQ(sealed->size(), n + 32);
    EXPECT_EQ(std::memcmp(sealed->data(), "MRE1", 4), 0);
    if (n >= 16) {
      // Offset 16 is where the ciphertext starts, after the 4-byte magic and 12-byte nonce; for n
      // of 16 or more its first block must differ from the plaintext.
      EXPECT_NE(std::memcmp(sealed->data() + 16, plain.data(), 16), 0);
    }
    EXPECT_EQ(open_sealed_file(kKey, *sealed).value(), plain) << n;
  }
}

TEST(Seal, EveryFileGetsAFreshNonce) {
  std::vector<uint8_t> plain{1, 2, 3};
  auto a = seal_file(kKey, plain).value();
  auto b = seal_file(kKey, plain).value();
  // Bytes 4 to 15 are the nonce; two seals of the same input must draw different ones.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 4, a.begin() + 16), std::vector<uint8_t>(b.begin() + 4, b.begin() + 16));
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed_file(kKey, a).value(), plain);
  EXPECT_EQ(open_sealed_file(kKey, b).value(), plain);
}

TEST(OpenSealed, ShortOrForeignInputIsNotASealedFile) {
  auto sealed = seal_file(kKey, std::vector<uint8_t>{}).value();
  std::vector<uint8_t> thirty_one(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(error_of(open_sealed_file(kKey, thirty_one)), "not a sealed file");
  EXPECT_EQ(error_of(open_sealed_file(kKey, std::vector<uint8_t>{})), "not a sealed file");
  std::vector<uint8_t> jpeg(64, 0);
  jpeg[0] = 0xff, jpeg[1] = 0xd8;
  EXPECT_EQ(error_of(open_sealed_file(kKey, jpeg)), "not a sealed file");
  // A short input is judged before the key.
  EXPECT_EQ(error_of(open_sealed_file(std::vector<uint8_t>(5), thirty_one)), "not a sealed file");
}

TEST(OpenSealed, EveryFlippedBitIsCaught) {
  auto sealed = seal_file(kKey, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}).value();
  for (size_t byte = 0; byte < sealed.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto damaged = sealed;
      damaged[byte] ^= static_cast<uint8_t>(1 << bit);
      // A flip in bytes 0 to 3 breaks the magic; a flip anywhere else, nonce, ciphertext or tag,
      // must fail authentication with the same damage text.
      EXPECT_EQ(error_of(open_sealed_file(kKey, damaged)), byte < 4 ? "not a sealed file" : kDamaged)
          << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(OpenSealed, WrongKeyAndTruncationLookLikeDamage) {
  auto sealed = seal_file(kKey, std::vector<uint8_t>(100, 5)).value();
  std::vector<uint8_t> other(32, 0x43);
  EXPECT_EQ(error_of(open_sealed_file(other, sealed)), kDamaged);
  std::vector<uint8_t> cut(sealed.begin(), sealed.end() - 10);
  // Cutting 10 bytes leaves 122, still at least 32, so the length check passes and only
  // authentication catches it; one extra byte likewise shifts where the tag is read.
  EXPECT_EQ(error_of(open_sealed_file(kKey, cut)), kDamaged);
  auto longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(error_of(open_sealed_file(kKey, longer)), kDamaged);
}

TEST(Seal, KeyMustBeThirtyTwoBytes) {
  auto sealed = seal_file(kKey, std::vector<uint8_t>{1}).value();
  // Sizes just under and over 32, and zero, are all refused the same way by both functions.
  for (size_t n : {0, 16, 31, 33}) {
    std::vector<uint8_t> key(n, 1);
    EXPECT_EQ(error_of(seal_file(key, std::vector<uint8_t>{1})), "bad key") << n;
    EXPECT_EQ(error_of(open_sealed_file(key, sealed)), "bad key") << n;
  }
}

}  // namespace
}  // namespace morvel::vault
