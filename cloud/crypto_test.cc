/*
 * Checks the sealing primitives end to end: bytes under a key, a data key sealed to one computer,
 * and an x1 vault seal built by the testing helper for a fresh sign-in pair. Each test opens a
 * good seal, then shows that changing the key, nonce, associated data or shape of the input yields
 * nothing or the exact failure text.
 */
#include "cloud/crypto.h"

#include <gtest/gtest.h>

#include "cloud/labels.h"
#include "cloud/testing/vault_seal.h"
#include "core/base64.h"

namespace morvel::cloud {
namespace {

using testing::vault_entries_json;
using testing::x1_seal;

// A key whose 32 bytes all equal `fill`, so different fills give different keys.
SecretKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretKey(bytes);
}

TEST(SealBytes, OpensWithTheSameKeyNonceAndAssociatedDataOnly) {
  const SecretKey key = key_of(7);
  // Runs for an empty and a non-empty plaintext. Each seal is 28 bytes longer than its plaintext
  // (12-byte nonce plus 16-byte tag), and its leading 12 bytes are the nonce to open with.
  for (std::string_view plain : {std::string_view(), std::string_view("a sync record")}) {
    auto sealed = seal_bytes(key, bytes_of("aad"), bytes_of(plain));
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), plain.size() + 28);
    auto nonce = std::span(*sealed).first(12);
    auto rest = std::span(*sealed).subspan(12);
    auto opened = open_bytes(key, nonce, bytes_of("aad"), rest);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    // One changed byte of the associated data, or another key, makes the tag fail.
    EXPECT_EQ(open_bytes(key, nonce, bytes_of("aae"), rest), std::nullopt);
    EXPECT_EQ(open_bytes(key_of(8), nonce, bytes_of("aad"), rest), std::nullopt);
  }
  // Two seals of one plaintext differ: each draws its own nonce.
  EXPECT_NE(seal_bytes(key, {}, bytes_of("x")), seal_bytes(key, {}, bytes_of("x")));
  // Fifteen bytes are shorter than the tag, so the open is refused before decrypting.
  std::vector<uint8_t> fifteen(15), nonce(12);
  EXPECT_EQ(open_bytes(key, nonce, {}, fifteen), std::nullopt);
}

TEST(WrapKeyForDevice, SealsAKeyThatOnlyTheReceiverOpens) {
  const SecretKey data_key = key_of(0x42);
  const SecretKey receiver = key_of(0x11);
  const std::string receiver_public = to_hex(public_key_of(receiver));
  std::string upper = receiver_public;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The same public key in lower and upper case hex must both be accepted.
  for (const std::string& public_hex : {receiver_public, upper}) {
    auto wrapped = wrap_key_for_device(data_key, public_hex, "account-1", "dek-1");
    ASSERT_TRUE(wrapped) << crypto_error_text(wrapped.error());
    ASSERT_EQ(wrapped->size(), 92u);
    const std::string text = base64_encode(*wrapped);
    // 92 = 30 × 3 + 2, so Base64 needs 31 groups of 4, which is 124 characters, and the last group
    // carries exactly one pad.
    EXPECT_EQ(text.size(), 124u);
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));

    EXPECT_EQ(open_sealed_key(*wrapped, receiver, "account-1", "dek-1"), data_key);
    // Another private key, account or data-key id each changes the agreement or the associated
    // data. 59 bytes fall below the 60-byte minimum.
    EXPECT_EQ(open_sealed_key(*wrapped, key_of(0x12), "account-1", "dek-1"), std::nullopt);
    EXPECT_EQ(open_sealed_key(*wrapped, receiver, "account-2", "dek-1"), std::nullopt);
    EXPECT_EQ(open_sealed_key(*wrapped, receiver, "account-1", "dek-2"), std::nullopt);
    EXPECT_EQ(open_sealed_key(std::span(*wrapped).first(59), receiver, "account-1", "dek-1"), std::nullopt);
  }
}

TEST(WrapKeyForDevice, RefusesPublicKeysThatAreNotThirtyTwoBytesOfHex) {
  const SecretKey data_key = key_of(1);
  // Too short, too long, a non-hex digit, two non-ASCII bytes at full length, and empty text all
  // give the one failure.
  for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                  std::string(62, 'a') + "\xc3\xa9", std::string()}) {
    auto wrapped = wrap_key_for_device(data_key, text, "a", "d");
    ASSERT_FALSE(wrapped) << text;
    EXPECT_EQ(crypto_error_text(wrapped.error()), "a public key is 32 bytes of hex");
  }
}

// The values 0 and 1 have low order: any agreement with them gives the
// all-zero secret, and a key wrapped to it would be open to anyone.
TEST(WrapKeyForDevice, RefusesALowOrderPublicKeyAndOpensNothingSealedFromOne) {
  for (const std::string& low : {std::string(64, '0'), "01" + std::string(62, '0')}) {
    auto wrapped = wrap_key_for_device(key_of(1), low, "a", "d");
    ASSERT_FALSE(wrapped) << low;
    EXPECT_EQ(wrapped.error(), CryptoError::message("the public key is not usable"));
  }
  auto wrapped = wrap_key_for_device(key_of(1), to_hex(public_key_of(key_of(9))), "a", "d");
  ASSERT_TRUE(wrapped);
  // Zeroing the ephemeral key inside a valid wrap gives a low-order sender, so the opener's
  // agreement fails.
  std::fill_n(wrapped->begin(), 32, uint8_t{0});
  EXPECT_EQ(open_sealed_key(*wrapped, key_of(9), "a", "d"), std::nullopt);
}

class VaultSealTest : public ::testing::Test {
 protected:
  // Each test gets a fresh pair. The vault key has a fixed fill, so expected results can be built
  // from it.
  VaultSealTest() : pair(*new_vault_key_pair()) {}

  // nonce_size is passed on to x1_seal; one case uses 16 to show that only 12-byte nonces open.
  std::string seal(std::string_view plaintext, size_t nonce_size = 12) {
    return x1_seal(pair.public_key, plaintext, nonce_size);
  }

  KeyPair pair;
  SecretKey vault = key_of(0x5a);
};

TEST_F(VaultSealTest, OpensTheIssuersSealOfOneKey) {
  EXPECT_EQ(pair.public_key, public_key_of(pair.private_key));
  auto opened = open_vault_seal(pair, seal(vault_entries_json("vk-1", vault.bytes())));
  ASSERT_TRUE(opened) << crypto_error_text(opened.error());
  EXPECT_EQ(*opened, (VaultKey{"vk-1", vault}));
  // Members beyond kid and key are ignored.
  const std::string extra = R"({"x":{"kid":"vk-2","key":")" + base64url_encode(vault.bytes()) + R"(","alg":"A256"}})";
  EXPECT_EQ(open_vault_seal(pair, seal(extra)), (VaultKey{"vk-2", vault}));
}

TEST_F(VaultSealTest, RefusesWhatIsNotOneKeySealedToThisPair) {
  const std::string good = seal(vault_entries_json("vk-1", vault.bytes()));
  const std::string entry = R"({"kid":"k","key":")" + base64url_encode(vault.bytes()) + R"("})";
  // The n-th dot-separated part. For the last part find gives npos, and substr takes the rest.
  auto part = [](const std::string& seal, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = seal.find('.', start) + 1;
    return seal.substr(start, seal.find('.', start) - start);
  };
  const std::string not_x1 = "not an x1 seal", several = "the seal does not hold exactly one key";
  // Covers a wrong part count or prefix, a 16-byte nonce, zero or two entries, a non-object, an
  // entry without a key, a key of the wrong length or in padded standard Base64, text that is not
  // JSON, a padded part and a replaced tag.
  const struct {
    std::string seal;
    std::string failure;
  } cases[] = {
      {"x1.a.b.c", not_x1},
      {good + ".x", not_x1},
      {"X1" + good.substr(2), not_x1},
      {"", not_x1},
      {seal(vault_entries_json("vk-1", vault.bytes()), 16), "it does not open"},
      {seal("{}"), several},
      {seal(R"({"a":)" + entry + R"(,"b":)" + entry + "}"), several},
      {seal("[]"), "it does not open"},
      {seal(R"({"a":{"kid":"k"}})"), "it does not open"},
      {seal(R"({"a":{"kid":"k","key":"AAAA"}})"), "it does not open"},
      {seal(R"({"a":{"kid":"k","key":")" + base64_encode(vault.bytes()) + R"("}})"), "it does not open"},
      {seal("not json"), "it does not open"},
      // Padding on a part, and a tag that does not match.
      {"x1." + part(good, 1) + "=." + part(good, 2) + "." + part(good, 3) + "." + part(good, 4), "it does not open"},
      {"x1." + part(good, 1) + "." + part(good, 2) + ".AAAAAAAAAAAAAAAAAAAAAA." + part(good, 4), "it does not open"},
  };
  for (const auto& k : cases) {
    auto opened = open_vault_seal(pair, k.seal);
    ASSERT_FALSE(opened) << k.seal;
    EXPECT_EQ(crypto_error_text(opened.error()), k.failure) << k.seal;
  }
  // A seal made for one pair does not open with another, because the agreement and so the derived
  // key differ.
  auto other = *new_vault_key_pair();
  EXPECT_EQ(open_vault_seal(other, good), std::unexpected(CryptoError::does_not_open()));
}

TEST(CryptoErrorText, WordsEachKind) {
  EXPECT_EQ(crypto_error_text(CryptoError::no_randomness("Function not implemented")),
            "no randomness: Function not implemented");
  EXPECT_EQ(crypto_error_text(CryptoError::does_not_open()), "it does not open");
  EXPECT_EQ(crypto_error_text(CryptoError::message("it does not seal")), "it does not seal");
}

TEST(Labels, AreDistinct) {
  const std::string_view all[] = {labels::kDeviceWrapInfo, labels::kDeviceWrapAad, labels::kVaultWrapAad,
                                  labels::kVaultSealInfo,  labels::kVaultSealAad,  labels::kRecordSeal,
                                  labels::kPairing};
  // Every pair of the seven labels must differ, so no two derivations or associated data share
  // one.
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(all[i], all[j]);
  }
  // The associated-data builders join the label and ids with "|".
  EXPECT_EQ(device_wrap_aad("acc", "dek"), std::string(labels::kDeviceWrapAad) + "|acc|dek");
  EXPECT_EQ(vault_wrap_aad("acc", "dek", "kid"), std::string(labels::kVaultWrapAad) + "|acc|dek|kid");
}

}  // namespace
}  // namespace morvel::cloud
