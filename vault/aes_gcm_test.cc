/*
 * Tests the GCM wrapper against published AES-256 vectors and against tampering. The first test
 * seals each vector and compares the exact bytes, tag included. It then opens the expected bytes
 * back to the plaintext. The second test seals once and changes one input at a time, expecting
 * open to fail and leave zeros in a buffer that started non-zero.
 */
#include "vault/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvel::vault {
namespace {

// Turns hex text into bytes two digits at a time; an odd trailing digit is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr std::string_view kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
    "c5f61e6393ba7a0abcc9f662898015ad";

// The AES-256 test cases published with GCM that use a 96-bit IV (13 to 16).
TEST(AesGcm, SealsAndOpensTheSpecificationVectors) {
  // Case 16 takes the first 120 hex digits (60 bytes) of the case 15 plaintext and ciphertext and
  // adds 20 bytes of associated data. Only its tag differs from a prefix of case 15.
  const struct {
    const char* name;
    std::vector<uint8_t> key, nonce, aad, plain, cipher_and_tag;
  } cases[] = {
      {"case 13", std::vector<uint8_t>(32), std::vector<uint8_t>(12), {}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"case 14", std::vector<uint8_t>(32), std::vector<uint8_t>(12), {}, std::vector<uint8_t>(16),
       hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {"case 15", hex(kKey15), hex("cafebabefacedbaddecaf888"), {}, hex(kPlain15),
       hex(std::string(kCipher15) + "b094dac5d93471bdec1a502270e3cc6c")},
      {"case 16", hex(kKey15), hex("cafebabefacedbaddecaf888"), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       hex(kPlain15.substr(0, 120)), hex(std::string(kCipher15.substr(0, 120)) + "76fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const auto& c : cases) {
    // Sealed output is the plaintext length plus 16, so case 13, with no plaintext, expects the
    // tag alone.
    std::vector<uint8_t> sealed(c.plain.size() + kGcmTagSize);
    ASSERT_TRUE(aes_gcm_seal(c.key, c.nonce, c.aad, c.plain, sealed.data())) << c.name;
    EXPECT_EQ(sealed, c.cipher_and_tag) << c.name;
    std::vector<uint8_t> opened(c.plain.size());
    // Opens the expected bytes rather than the freshly sealed ones, so opening is checked apart
    // from sealing.
    ASSERT_TRUE(aes_gcm_open(c.key, c.nonce, c.aad, c.cipher_and_tag, opened.data())) << c.name;
    EXPECT_EQ(opened, c.plain) << c.name;
  }
}

TEST(AesGcm, AnyChangeToKeyNonceDataOrTagKeepsItShutAndLeavesZeros) {
  const auto key = hex(kKey15);
  const auto nonce = hex("cafebabefacedbaddecaf888");
  const auto aad = hex("feedface");
  const auto plain = hex(kPlain15);
  std::vector<uint8_t> sealed(plain.size() + kGcmTagSize);
  ASSERT_TRUE(aes_gcm_seal(key, nonce, aad, plain, sealed.data()));

  // Takes the vector by value so each tampered case changes its own copy and the originals stay
  // intact.
  auto flip = [](std::vector<uint8_t> v, size_t at) {
    v[at] ^= 1;
    return v;
  };
  // Nonce byte 11 is its last and associated-data byte 3 is the last of four. Sealed byte 5 is
  // ciphertext, while the final sealed byte lies inside the tag.
  const struct {
    const char* what;
    std::vector<uint8_t> key, nonce, aad, sealed;
  } tampered[] = {
      {"key", flip(key, 0), nonce, aad, sealed},
      {"nonce", key, flip(nonce, 11), aad, sealed},
      {"associated data", key, nonce, flip(aad, 3), sealed},
      {"ciphertext", key, nonce, aad, flip(sealed, 5)},
      {"tag", key, nonce, aad, flip(sealed, sealed.size() - 1)},
  };
  for (const auto& t : tampered) {
    // Starting at 0xaa lets the zero check show that open wiped out rather than leaving it as it
    // was.
    std::vector<uint8_t> out(plain.size(), 0xaa);
    EXPECT_FALSE(aes_gcm_open(t.key, t.nonce, t.aad, t.sealed, out.data())) << t.what;
    EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0)) << t.what;
  }
  // Fifteen bytes is one short of a tag, so open must refuse before writing anything into none.
  uint8_t none[1];
  EXPECT_FALSE(aes_gcm_open(key, nonce, aad, std::span(sealed).first(15), none));
}

}  // namespace
}  // namespace morvel::vault
