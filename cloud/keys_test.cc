/*
 * Checks hexadecimal reading and validation, the form and spread of random ids, the device record
 * JSON and the X25519 public value.
 */
#include "cloud/keys.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace morvel::cloud {
namespace {

std::string hex_of(const SecretKey& key) { return to_hex(key.bytes()); }

TEST(KeyFromHex, ReadsPairsAndTakesWhatItCannotReadAsZero) {
  EXPECT_EQ(hex_of(key_from_hex("")), std::string(64, '0'));
  EXPECT_EQ(hex_of(key_from_hex("0A" + std::string(62, 'f'))), "0a" + std::string(62, 'f'));
  // Only the first 64 characters count, so the trailing ffff is ignored and upper-case digits come
  // back lower-case.
  EXPECT_EQ(hex_of(key_from_hex("ABcd" + std::string(60, '1') + "ffff")), "abcd" + std::string(60, '1'));
  // Unreadable and missing pairs are zero; their neighbours are unaffected.
  EXPECT_EQ(hex_of(key_from_hex("zz11g2" + std::string(58, '3'))), "001100" + std::string(58, '3'));
  // An odd length leaves the last digit without a partner, so only byte 0 is read.
  EXPECT_EQ(hex_of(key_from_hex("123")), "12" + std::string(62, '0'));
}

TEST(IsKeyHex, WantsExactlySixtyFourHexDigits) {
  EXPECT_TRUE(is_key_hex(std::string(64, 'a')));
  EXPECT_TRUE(is_key_hex(std::string(32, 'F') + std::string(32, '9')));
  // Lengths 63 and 65, a non-hex last character, a two-byte UTF-8 character that brings the length
  // to 64, and the empty text all fail.
  for (const std::string& text : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                  std::string(62, 'a') + "\xc3\xa9", std::string()}) {
    EXPECT_FALSE(is_key_hex(text)) << text;
  }
}

TEST(NewRandomId, IsAVersionFourIdentifier) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_random_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // All 200 must differ; with 122 random bits per id, a repeat by chance is negligible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceRecordJson, WritesIdNameAndKeyInThatOrder) {
  // The name's quotes must come out escaped, and the key's upper-case digits must be written
  // lower-case.
  DeviceRecord record{"3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21", "Ada's \"Studio\"",
                      key_from_hex("0A" + std::string(62, 'F'))};
  EXPECT_EQ(device_record_json(record),
            R"({"id":"3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21","name":"Ada's \"Studio\"","key":"0a)" +
                std::string(62, 'f') + R"("})");
  std::string kept = device_record_json(record);
  wipe(kept);
  EXPECT_TRUE(kept.empty());
}

TEST(PublicKeyOf, IsTheX25519PublicValue) {
  // RFC 7748, section 6.1: Alice's keys.
  auto alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(to_hex(public_key_of(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace morvel::cloud
