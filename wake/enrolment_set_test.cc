/*
 * Checks enrolment parsing end to end. The cases cover the object and array record forms, ignored
 * members holding nested values, a repeated phrase, and the exact text and position of every kind
 * of error.
 */
#include "wake/enrolment_set.h"

#include <gtest/gtest.h>

namespace morvel::wake {
namespace {

TEST(EnrolmentSetTest, Forms) {
  Result<EnrolmentSet> none = parse_enrolment(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // "spellings" comes before "pieces", and the ignored "extra" member holds a "}" inside a string.
  // Both exercise the walker's skipping.
  Result<EnrolmentSet> set = parse_enrolment(
      R"( {"hey there friend": {"spellings": ["hey their friend"], "extra": {"a": [1, "}"]}, "pieces": ["▁HE Y", "▁HAY"]},
           "good day sunshine": [["▁GOOD ▁DAY"], []],
           "hey there friend": {"pieces": ["▁HI"], "spellings": []}} )");
  ASSERT_TRUE(set) << set.error().text();
  // Three entries but two phrases, since the repeated one overwrites.
  ASSERT_EQ(set->size(), 2u);
  // A phrase given twice keeps its later record.
  EXPECT_EQ(set->at("hey there friend").pieces, std::vector<std::string>{"▁HI"});
  EXPECT_TRUE(set->at("hey there friend").spellings.empty());
  EXPECT_EQ(set->at("good day sunshine").pieces, std::vector<std::string>{"▁GOOD ▁DAY"});
}

// Columns are 1-based byte counts: containers are placed at their opening byte, scalars at their
// last byte, and missing fields at the record's closing brace.
TEST(EnrolmentSetTest, Errors) {
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"a b c": {"pieces": []}})", "missing field `spellings` at line 1 column 24"},
           {"{\"a b c\": {\n\"spellings\": []}}", "missing field `pieces` at line 2 column 16"},
           {R"({"a": {"pieces": [], "pieces": [], "spellings": []}})", "duplicate field `pieces` at line 1 column 29"},
           {R"({"a": {"pieces": "x", "spellings": []}})", "invalid type: string \"x\", expected a sequence at line 1 column 20"},
           {R"({"a": {"pieces": [1], "spellings": []}})", "invalid type: integer `1`, expected a string at line 1 column 19"},
           {R"({"a": [[]]})", "invalid length 1, expected struct Enrolled with 2 elements at line 1 column 10"},
           {R"({"a": [[], [], []]})", "invalid length 3, expected fewer elements in array at line 1 column 16"},
           {R"({"a": 5})", "invalid type: integer `5`, expected struct Enrolled at line 1 column 7"},
           {R"(["a"])", "invalid type: sequence, expected a map at line 1 column 1"},
           {R"({"a": )", "EOF while parsing a value at line 1 column 6"},
           {R"({} x)", "trailing characters at line 1 column 4"},
       }) {
    Result<EnrolmentSet> set = parse_enrolment(text);
    ASSERT_FALSE(set) << text;
    EXPECT_EQ(set.error().text(), message) << text;
  }
}

}  // namespace
}  // namespace morvel::wake
