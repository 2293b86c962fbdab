#include "core/utf8.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

struct Decoding {
  std::string_view bytes;
  std::u32string code_points;  // U+FFFD once per maximal ill-formed subpart
};

const Decoding kDecodings[] = {
    {"", U""},
    {"abc", U"abc"},
    {"\xc3\xa9t\xc3\xa9", U"été"},
    {"\xe2\x82\xac", U"€"},
    {"\xf0\x9f\x90\x88", U"\U0001F408"},
    {"\xef\xbf\xbd", U"\uFFFD"},  // a real U+FFFD is valid text
    // Stray continuation bytes and bytes that never start a sequence.
    {"\x80", U"\uFFFD"},
    {"a\xbf\x80z", U"a\uFFFD\uFFFDz"},
    {"\xff\xfe", U"\uFFFD\uFFFD"},
    {"\xf5\x80", U"\uFFFD\uFFFD"},
    // Overlong forms: the lead byte alone is the ill-formed part.
    {"\xc0\xaf", U"\uFFFD\uFFFD"},
    {"\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},
    {"\xf0\x8f\xbf\xbf", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // Surrogates and values past U+10FFFF.
    {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
    {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // A truncated sequence is one ill-formed part and never swallows the
    // character after it.
    {"\xe2\x82", U"\uFFFD"},
    {"\xe2\x82z", U"\uFFFDz"},
    {"\xf0\x9f\x90", U"\uFFFD"},
    {"\xf0\x9f\x90\xc3\xa9", U"\uFFFD\u00e9"},
};

TEST(Utf8, DecodesWithOneReplacementPerIllFormedPart) {
  for (const Decoding& d : kDecodings) {
    EXPECT_EQ(decode_utf8(d.bytes), d.code_points) << testing::PrintToString(d.bytes);
    const bool valid = d.code_points.find(U'\uFFFD') == std::u32string::npos || d.bytes == "\xef\xbf\xbd";
    EXPECT_EQ(is_valid_utf8(d.bytes), valid) << testing::PrintToString(d.bytes);
  }
}

TEST(Utf8, StepsReportLengthAndValidity) {
  const std::string_view text = "a\xc3\xa9\xe2\x82z";
  struct Step {
    char32_t code_point;
    size_t length;
    bool valid;
  };
  const Step expected[] = {{U'a', 1, true}, {U'é', 2, true}, {U'\uFFFD', 2, false}, {U'z', 1, true}};
  size_t at = 0;
  for (const Step& e : expected) {
    const Utf8Char c = decode_utf8_at(text, at);
    EXPECT_EQ(c.code_point, e.code_point) << "at " << at;
    EXPECT_EQ(c.length, e.length) << "at " << at;
    EXPECT_EQ(c.valid, e.valid) << "at " << at;
    const size_t before = at;
    EXPECT_EQ(next_code_point(text, at), e.code_point);
    EXPECT_EQ(at, before + e.length);
  }
  EXPECT_EQ(at, text.size());
}

TEST(Utf8, EncodesScalarValuesAndNothingElse) {
  EXPECT_EQ(encode_utf8(U"a\u00e9\u20ac\U0001F408\uFFFD"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x88\xef\xbf\xbd");
  const std::u32string not_scalars = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
  EXPECT_EQ(encode_utf8(not_scalars), "");
  std::string out = "x";
  append_utf8(out, 0x7F);
  append_utf8(out, 0x80);
  append_utf8(out, 0x7FF);
  append_utf8(out, 0x800);
  append_utf8(out, 0xFFFF);
  append_utf8(out, 0x10000);
  append_utf8(out, 0x10FFFF);
  EXPECT_EQ(out, "x\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  EXPECT_EQ(decode_utf8(out), (std::u32string{U'x', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}));
}

TEST(Utf8, SplitsWordsAtUnicodeWhiteSpaceOnly) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_words("  a\u2003b\t\nc\u00a0"), (Words{"a", "b", "c"}));
  // Ill-formed bytes belong to the word they touch; a lone 0xA0 is no
  // no-break space.
  EXPECT_EQ(split_unicode_words("caf\xc3\xa9 \xff x\xa0y"), (Words{"caf\xc3\xa9", "\xff", "x\xa0y"}));
  EXPECT_EQ(split_unicode_words("\u200bzero\u200bwidth"), (Words{"\u200bzero\u200bwidth"}));
  EXPECT_TRUE(split_unicode_words("").empty());
  EXPECT_TRUE(split_unicode_words(" \u3000 ").empty());
}

TEST(Utf8, LossyTextReplacesOnlyTheIllFormedParts) {
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xe2\x82z\xff"), "a\xef\xbf\xbdz\xef\xbf\xbd");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Trim {
    std::string_view text;
    std::string_view both;
    std::string_view leading;
  };
  const Trim cases[] = {
      {"", "", ""},
      {" \t\u3000", "", ""},
      {"\u00a0a b\u2029 ", "a b", "a b\u2029 "},
      {"\u200bx", "\u200bx", "\u200bx"},  // a zero-width space is not white space
      {" \xe2\x80", "\xe2\x80", "\xe2\x80"},  // ill-formed bytes are kept
      {"\xa0 x \x85", "\xa0 x \x85", "\xa0 x \x85"},
  };
  for (const Trim& t : cases) {
    EXPECT_EQ(trim_unicode_space(t.text), t.both) << testing::PrintToString(t.text);
    EXPECT_EQ(trim_leading_unicode_space(t.text), t.leading) << testing::PrintToString(t.text);
  }
}

}  // namespace
}  // namespace morvel
