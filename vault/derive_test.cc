/*
 * Checks hkdf_sha256 against the RFC 5869 SHA-256 vectors. It also checks that derive_library_keys
 * equals HKDF over the library key with the fixed salt and the two info labels. Fixed hex pins the
 * derived bytes, so a change to the salt or labels fails here. Lengths other than 32 must be
 * refused with the exact message.
 */
#include "vault/derive.h"

#include <gtest/gtest.h>

namespace morvel::vault {
namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  // Two hex digits per byte; a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

struct Vector {
  const char* name;
  std::vector<uint8_t> ikm, salt, info;
  size_t length;
  std::string okm;
};

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, MatchesTheRfcVectors) {
  // Case 2 asks for 82 bytes, past two 32-byte blocks, so a third block is cut short. Case 3 has
  // empty salt and info, which takes the one-byte substitute buffer path in hkdf_sha256.
  const Vector vectors[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::vector<uint8_t>(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    auto okm = hkdf_sha256(v.ikm, v.salt, v.info, v.length);
    ASSERT_TRUE(okm) << v.name;
    EXPECT_EQ(*okm, hex(v.okm)) << v.name;
  }
}

TEST(DeriveLibraryKeys, ZeroKeyGivesTheHkdfOutputsForEachInfo) {
  std::vector<uint8_t> zero(32, 0);
  auto keys = derive_library_keys(zero, KeptIn::file("/x/library.key"), true);
  ASSERT_TRUE(keys);
  // Must match kSalt in derive.cc character for character for the comparisons below to hold.
  auto salt = text("qelmut-fandra");
  EXPECT_EQ(std::vector<uint8_t>(keys->index.begin(), keys->index.end()), *hkdf_sha256(zero, salt, text("index"), 32));
  EXPECT_EQ(std::vector<uint8_t>(keys->thumbnails.begin(), keys->thumbnails.end()),
            *hkdf_sha256(zero, salt, text("thumbnails"), 32));
  // Worked out apart from this code, with HMAC-SHA256 by hand.
  EXPECT_EQ(std::vector<uint8_t>(keys->index.begin(), keys->index.end()),
            hex("17f2fa4a5ae406ef6746d0dd71b56b3966db58523c7d89f858c311994b18483f"));
  EXPECT_EQ(std::vector<uint8_t>(keys->thumbnails.begin(), keys->thumbnails.end()),
            hex("3cd36b44c47c8af9350acbbabcec624786fce1ab1f66161204a1aab533965542"));
  EXPECT_NE(keys->index, keys->thumbnails);
  EXPECT_EQ(keys->kept_in, KeptIn::file("/x/library.key"));
  EXPECT_TRUE(keys->is_new);
}

TEST(DeriveLibraryKeys, RefusesKeysOfAnotherLength) {
  // Covers an empty key and lengths just below, just above and well past 32; the message must name
  // the actual length.
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto keys = derive_library_keys(std::vector<uint8_t>(n, 1), KeptIn::keychain(), false);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "the library key is " + std::to_string(n) + " bytes, not 32");
  }
}

}  // namespace
}  // namespace morvel::vault
