/*
 * Checks ObjectReader's values and its exact failure texts against one parsed object.
 */
#include "cloud/json_read.h"

#include <gtest/gtest.h>

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;

// The failure's text; empty for a success.
template <typename T>
std::string failure(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

TEST(ObjectReader, ReadsMembersWithTheDecodingTexts) {
  // The member big is 18446744073709551615, the largest unsigned 64-bit value, so it parses as
  // unsigned and exercises the range check of i64.
  const Json doc = Json::parse(R"({"t":"x","n":-5,"u":7,"z":null,"f":1.5,"big":18446744073709551615})");
  auto r = ObjectReader::open(doc, "struct R");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->text("t"), "x");
  EXPECT_EQ(*r->i64("n"), -5);
  EXPECT_EQ(*r->optional_u64("u"), std::optional<uint64_t>(7));
  EXPECT_EQ(*r->optional_text("z"), std::nullopt);
  EXPECT_EQ(*r->optional_text("absent"), std::nullopt);
  EXPECT_EQ(*r->any("f"), Json(1.5));
  // Every member is listed, so only succeeds and failure gives an empty text.
  EXPECT_EQ(failure(r->only({"t", "n", "u", "z", "f", "big"})), "");

  EXPECT_EQ(failure(r->text("absent")), "missing field `absent`");
  EXPECT_EQ(failure(r->text("n")), "invalid type: integer `-5`, expected a string");
  EXPECT_EQ(failure(r->i64("f")), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(failure(r->i64("big")), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(failure(r->optional_u64("n")), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(failure(r->optional_text("u")), "invalid type: integer `7`, expected a string");
  // With big left out, the report names it and lists the known keys in the order they were passed.
  EXPECT_EQ(failure(r->only({"t", "n", "u", "z", "f"})), "unknown field `big`, expected one of `t`, `n`, `u`, `z`, `f`");
  // An array is not an object, so open fails with the what text as the expected kind.
  EXPECT_EQ(failure(ObjectReader::open(Json::array(), "struct R")), "invalid type: sequence, expected struct R");
}

}  // namespace
}  // namespace morvel::cloud
