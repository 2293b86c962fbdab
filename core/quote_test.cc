/*
 * Checks debug_quoted against a table of inputs and their exact quoted forms, from empty text
 * through control bytes to UTF-8.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(DebugQuoted, EscapesWhatCouldEndOrForgeALine) {
  struct Case {
    std::string_view text, quoted;
  };
  // The NUL case is built with length 3, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"x\nERROR forged\r\t", R"("x\nERROR forged\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace morvel
